// A move-only owner of one firmware pool block: freed when the owner goes out of scope, is
// reset or is assigned another block. release() hands the block on (to the firmware, to the
// kernel proper, to a caller's out-parameter) and forgets it.
#pragma once

#include <stddef.h>

#include "firmware-release.h"

template <typename T>
class pool_ptr {
public:
    constexpr pool_ptr() = default;
    constexpr explicit pool_ptr(T *pointer) : pointer_(pointer) {}
    pool_ptr(const pool_ptr &) = delete;
    pool_ptr &operator=(const pool_ptr &) = delete;
    pool_ptr(pool_ptr &&other) : pointer_(other.release()) {}
    pool_ptr &operator=(pool_ptr &&other) {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~pool_ptr() { reset(); }

    T *get() const { return pointer_; }
    T *operator->() const { return pointer_; }
    template <typename U = T>
    U &operator*() const { return *pointer_; }
    template <typename U = T>
    U &operator[](size_t i) const { return pointer_[i]; }
    explicit operator bool() const { return pointer_ != nullptr; }

    // Frees the block held (if any) and holds `pointer` instead.
    void reset(T *pointer = nullptr) {
        T *old = pointer_;
        pointer_ = pointer;
        if (old)
            firmware_free_pool((void *)old);
    }
    // Gives up the block without freeing it.
    [[nodiscard]] T *release() {
        T *pointer = pointer_;
        pointer_ = nullptr;
        return pointer;
    }
    // For a firmware-style out-parameter: frees the block held and returns the empty slot.
    T **out() {
        reset();
        return &pointer_;
    }
    // The same slot as void ** (AllocatePool, HandleProtocol and their like).
    void **out_void() { return (void **)out(); }

private:
    T *pointer_ = nullptr;
};
