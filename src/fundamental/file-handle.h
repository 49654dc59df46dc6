// A move-only owner of an open file or folder of the firmware's file protocol: closed when the
// owner goes out of scope, is reset or is assigned another handle.
#pragma once

#include "firmware-release.h"

class file_handle {
public:
    constexpr file_handle() = default;
    constexpr explicit file_handle(EFI_FILE_PROTOCOL *file) : file_(file) {}
    file_handle(const file_handle &) = delete;
    file_handle &operator=(const file_handle &) = delete;
    file_handle(file_handle &&other) : file_(other.release()) {}
    file_handle &operator=(file_handle &&other) {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~file_handle() { reset(); }

    EFI_FILE_PROTOCOL *get() const { return file_; }
    EFI_FILE_PROTOCOL *operator->() const { return file_; }
    explicit operator bool() const { return file_ != nullptr; }

    // Closes the handle held (if any) and holds `file` instead.
    void reset(EFI_FILE_PROTOCOL *file = nullptr) {
        EFI_FILE_PROTOCOL *old = file_;
        file_ = file;
        if (old)
            firmware_close_file(old);
    }
    [[nodiscard]] EFI_FILE_PROTOCOL *release() {
        EFI_FILE_PROTOCOL *file = file_;
        file_ = nullptr;
        return file;
    }
    // For the out-parameter of Open and OpenVolume: closes what is held, returns the empty slot.
    EFI_FILE_PROTOCOL **out() {
        reset();
        return &file_;
    }

private:
    EFI_FILE_PROTOCOL *file_ = nullptr;
};
