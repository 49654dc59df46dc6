// Test helper: a 24-byte SMBIOS 3 entry point describing a structure table held by the test.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

inline std::vector<uint8_t> smbios3_entry_point(const std::vector<uint8_t> &table) {
    std::vector<uint8_t> ep(0x18, 0);
    memcpy(ep.data(), "_SM3_", 5);
    ep[6] = 0x18;
    uint32_t size = (uint32_t)table.size();
    uint64_t addr = (uint64_t)(uintptr_t)table.data();
    memcpy(&ep[0x0c], &size, 4);
    memcpy(&ep[0x10], &addr, 8);
    return ep;
}
