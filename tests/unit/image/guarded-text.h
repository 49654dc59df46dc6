// Text placed flush against an inaccessible page, so a read past its end faults.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

class GuardedText {
public:
    // `span` bytes of accessible memory (rounded up to pages), then one PROT_NONE page.
    explicit GuardedText(size_t span = 0x20000) {
        page_ = (size_t)sysconf(_SC_PAGESIZE);
        size_ = (span + page_ - 1) / page_ * page_ + page_;
        base_ = (uint8_t *)mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base_ == MAP_FAILED)
            abort();
        mprotect(guard(), page_, PROT_NONE);
    }
    ~GuardedText() { munmap(base_, size_); }
    GuardedText(const GuardedText &) = delete;
    GuardedText &operator=(const GuardedText &) = delete;

    uint8_t *guard() const { return base_ + size_ - page_; }

    // Copies text so that its last byte (the NUL when `with_nul`) is the last accessible byte.
    char *place(const std::string &text, bool with_nul = true) {
        size_t n = text.size() + (with_nul ? 1 : 0);
        char *p = (char *)guard() - n;
        memcpy(p, text.data(), text.size());
        if (with_nul)
            p[text.size()] = 0;
        return p;
    }
    // Fills [at, guard) with `fill` and returns at.
    char *fill_to_guard(uint8_t *at, char fill) {
        memset(at, fill, guard() - at);
        return (char *)at;
    }

private:
    size_t page_, size_;
    uint8_t *base_;
};
