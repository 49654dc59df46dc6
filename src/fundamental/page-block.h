// `PageBlock`: the result of a page allocation, {physical address of the first page, number of
// 4096-byte pages}. It owns that range: it is freed, exactly as allocated, when the block goes out
// of scope, is reset or is assigned another block (a block of the same pages keeps them).
// release() hands the pages on (to the kernel proper, to memory that must outlive the image) and
// forgets them.
#pragma once

#include <stdint.h>

#include "firmware-release.h"

struct PageBlock {
    EFI_PHYSICAL_ADDRESS addr = 0;
    uint64_t n_pages = 0;

    constexpr PageBlock() = default;
    constexpr PageBlock(EFI_PHYSICAL_ADDRESS address, uint64_t page_count) : addr(address), n_pages(page_count) {}
    PageBlock(const PageBlock &) = delete;
    PageBlock &operator=(const PageBlock &) = delete;
    PageBlock(PageBlock &&other) : addr(other.addr), n_pages(other.n_pages) { other.forget(); }
    // A block that names the pages already held (the same first page) leaves them as they are,
    // still held once: freeing them would leave this block holding what it just freed.
    PageBlock &operator=(PageBlock &&other) {
        if (this != &other && n_pages != 0 && other.n_pages != 0 && other.addr == addr) {
            other.forget();
            return *this;
        }
        if (this != &other) {
            reset();
            addr = other.addr;
            n_pages = other.n_pages;
            other.forget();
        }
        return *this;
    }
    ~PageBlock() { reset(); }

    explicit operator bool() const { return n_pages != 0; }
    uint8_t *bytes() const { return (uint8_t *)(uintptr_t)addr; }
    uint64_t size() const { return n_pages * EFI_PAGE_SIZE; }

    // Frees the pages held (nothing for an empty block) and leaves the block empty.
    void reset() {
        if (n_pages != 0)
            firmware_free_pages(addr, n_pages);
        forget();
    }
    // Gives up the pages without freeing them; returns their address.
    [[nodiscard]] EFI_PHYSICAL_ADDRESS release() {
        EFI_PHYSICAL_ADDRESS address = addr;
        forget();
        return address;
    }

private:
    void forget() {
        addr = 0;
        n_pages = 0;
    }
};
