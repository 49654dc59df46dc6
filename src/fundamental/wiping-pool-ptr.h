// A pool block that holds a secret (a random seed, the system token): like pool_ptr, but its
// bytes are overwritten with zeros before the block is freed. The pointer and the size it wipes
// are set together (the constructor, reset(), a move), never the pointer alone: a routine that
// produces a secret takes a wiping_pool_ptr * and fills it whole (efivar_get_secret).
#pragma once

#include <stddef.h>

#include "firmware-release.h"
#include "wipe.h"

template <typename T>
class wiping_pool_ptr {
public:
    constexpr wiping_pool_ptr() = default;
    constexpr wiping_pool_ptr(T *pointer, size_t size) : pointer_(pointer), size_(size) {}
    wiping_pool_ptr(const wiping_pool_ptr &) = delete;
    wiping_pool_ptr &operator=(const wiping_pool_ptr &) = delete;
    wiping_pool_ptr(wiping_pool_ptr &&other) : pointer_(other.pointer_), size_(other.size_) {
        other.pointer_ = nullptr;
        other.size_ = 0;
    }
    wiping_pool_ptr &operator=(wiping_pool_ptr &&other) {
        if (this != &other) {
            reset(other.pointer_, other.size_);
            other.pointer_ = nullptr;
            other.size_ = 0;
        }
        return *this;
    }
    ~wiping_pool_ptr() { reset(); }

    T *get() const { return pointer_; }
    T *operator->() const { return pointer_; }
    template <typename U = T>
    U &operator[](size_t i) const { return pointer_[i]; }
    size_t size() const { return size_; }
    explicit operator bool() const { return pointer_ != nullptr; }

    // Wipes and frees the block held (if any) and holds `pointer` of `size` bytes instead. The
    // block already held is kept as it is, with the size it was taken with: it is neither freed
    // under its owner nor left to be freed with less of it wiped.
    void reset(T *pointer = nullptr, size_t size = 0) {
        if (pointer && pointer == pointer_)
            return;
        T *old = pointer_;
        size_t old_size = size_;
        pointer_ = pointer;
        size_ = size;
        if (old) {
            wipe_bytes((void *)old, old_size);
            firmware_free_pool((void *)old);
        }
    }
    // Gives up the block, neither wiped nor freed.
    [[nodiscard]] T *release() {
        T *pointer = pointer_;
        pointer_ = nullptr;
        size_ = 0;
        return pointer;
    }

private:
    T *pointer_ = nullptr;
    size_t size_ = 0;
};
