// A simulated physical memory for the unpacking side's table walks: regions of zeroed bytes at
// chosen physical addresses, reached through phys_map. Reads outside every region fail, so a walk
// that strays is seen (and AddressSanitizer catches one that overruns what it mapped).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "acpi.h"

struct SimPhys {
    struct Region {
        uint64_t base;
        std::vector<uint8_t> bytes;
    };
    std::vector<std::unique_ptr<Region>> regions;
    uint32_t maps = 0;  // phys_map calls

    static SimPhys *&current() {
        static SimPhys *s;
        return s;
    }
    static const void *map(uint64_t address, uint64_t size) {
        SimPhys *s = current();
        s->maps++;
        for (auto &r : s->regions)
            if (address >= r->base && address - r->base <= r->bytes.size() &&
                size <= r->bytes.size() - (address - r->base))
                return r->bytes.data() + (address - r->base);
        return nullptr;
    }

    SimPhys() {
        current() = this;
        phys_host_hooks.map = map;
    }
    ~SimPhys() {
        phys_host_hooks.map = nullptr;
        current() = nullptr;
    }

    uint8_t *add(uint64_t base, size_t size) {
        regions.push_back(std::make_unique<Region>(Region{base, std::vector<uint8_t>(size)}));
        return regions.back()->bytes.data();
    }
    uint8_t *at(uint64_t address) { return (uint8_t *)map(address, 0); }
    void put(uint64_t address, const void *data, size_t n) { memcpy(at(address), data, n); }
    template <typename T> void put_value(uint64_t address, T v) { put(address, &v, sizeof v); }
};
