// The move-only owner behind pool_ptr and file_handle: holds one pointer and hands it to
// release_fn when the owner goes out of scope, is reset or is assigned another one. release()
// gives the pointer up without releasing it (ownership passes to the firmware, the kernel proper
// or a caller's out-parameter).
#pragma once

#include <stddef.h>

template <typename T, void (*release_fn)(T *)>
class unique_owner {
public:
    constexpr unique_owner() = default;
    constexpr explicit unique_owner(T *pointer) : pointer_(pointer) {}
    unique_owner(const unique_owner &) = delete;
    unique_owner &operator=(const unique_owner &) = delete;
    unique_owner(unique_owner &&other) : pointer_(other.release()) {}
    unique_owner &operator=(unique_owner &&other) {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~unique_owner() { reset(); }

    T *get() const { return pointer_; }
    T *operator->() const { return pointer_; }
    template <typename U = T>
    U &operator*() const { return *pointer_; }
    template <typename U = T>
    U &operator[](size_t i) const { return pointer_[i]; }
    explicit operator bool() const { return pointer_ != nullptr; }

    // Releases what is held (if anything) and holds `pointer` instead. The pointer already held
    // is kept as it is: releasing it would leave the owner holding what it just released.
    void reset(T *pointer = nullptr) {
        if (pointer == pointer_)
            return;
        T *old = pointer_;
        pointer_ = pointer;
        if (old)
            release_fn(old);
    }
    // Gives up what is held without releasing it.
    [[nodiscard]] T *release() {
        T *pointer = pointer_;
        pointer_ = nullptr;
        return pointer;
    }
    // For a firmware-style out-parameter: releases what is held and returns the empty slot.
    T **out() {
        reset();
        return &pointer_;
    }
    // The same slot as void ** (AllocatePool, HandleProtocol and their like).
    void **out_void() { return (void **)out(); }
    // For an in/out parameter of a routine that replaces the pointer itself (releasing the old
    // one when it stores a new one): the slot, pointer kept.
    T **slot() { return &pointer_; }

private:
    T *pointer_ = nullptr;
};
