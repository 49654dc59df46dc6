// EFI variables: raw reads, text writes and the Secure Boot state.
#include "efivars.h"
#include "efi-string.h"
#include "log.h"
#include "util.h"
#include "wiping-pool-ptr.h"

// GetVariable twice: once for the size, once into a new block. With secret set every byte of the
// block is wiped before it is freed (a failing second read may have left part of the data in it).
// A second answer above the first is refused: the block cannot hold it. A secret's owner takes
// the block with its allocated size, zeros after the data when the second answer is smaller.
[[nodiscard]] static EFI_STATUS read_variable(const EFI_GUID *vendor, const CHAR16 *name, bool secret, void **ret_data,
                                              size_t *ret_size) {
    assert_fatal(vendor);
    assert_fatal(name);

    UINTN size = 0;
    EFI_STATUS status = RT->GetVariable(name, vendor, nullptr, &size, nullptr);
    if (status != EFI_BUFFER_TOO_SMALL) {
        if (status == EFI_SUCCESS) {
            // A variable without data: nothing to hand over.
            if (ret_data)
                *ret_data = nullptr;
            if (ret_size)
                *ret_size = 0;
        }
        return status;
    }

    // A wiping owner with nothing to wipe frees like a plain one.
    const size_t allocated = size;
    wiping_pool_ptr<void> buf(xmalloc(allocated), secret ? allocated : 0);
    status = RT->GetVariable(name, vendor, nullptr, &size, buf.get());
    if (status != EFI_SUCCESS)
        return status;
    if (size > allocated)
        return EFI_BAD_BUFFER_SIZE;
    if (secret && size < allocated) {
        __builtin_memset((uint8_t *)buf.get() + size, 0, allocated - size);
        size = allocated;
    }

    // Without a place for the data it is only the variable's presence that was asked for.
    if (ret_data)
        *ret_data = buf.release();
    if (ret_size)
        *ret_size = size;
    return EFI_SUCCESS;
}

EFI_STATUS efivar_get_raw(const EFI_GUID *vendor, const CHAR16 *name, void **ret_data, size_t *ret_size) {
    return read_variable(vendor, name, /* secret= */ false, ret_data, ret_size);
}

EFI_STATUS efivar_get_secret(const EFI_GUID *vendor, const CHAR16 *name, wiping_pool_ptr<void> *ret) {
    assert_fatal(ret);

    void *data = nullptr;
    size_t size = 0;
    EFI_STATUS status = read_variable(vendor, name, /* secret= */ true, &data, &size);
    if (status == EFI_SUCCESS)
        ret->reset(data, size);
    return status;
}

EFI_STATUS efivar_set_str16(const EFI_GUID *vendor, const CHAR16 *name, const CHAR16 *value) {
    assert_fatal(vendor);
    assert_fatal(name);

    UINTN size = value ? (str16_len(value) + 1) * sizeof(CHAR16) : 0;
    return RT->SetVariable(name, vendor, EFI_VARIABLE_STUB_ATTRIBUTES, size, value);
}

EFI_STATUS efivar_set_uint64_str16(const EFI_GUID *vendor, const CHAR16 *name, uint64_t value) {
    assert_fatal(vendor);
    assert_fatal(name);

    pool_ptr<CHAR16> text(xasprintf16("%lu", value));
    return efivar_set_str16(vendor, name, text.get());
}

bool secure_boot_is_enabled(void) {
    pool_ptr<uint8_t> data;
    size_t size = 0;
    if (efivar_get_raw(&EFI_GLOBAL_VARIABLE_GUID, u"SecureBoot", data.out_void(), &size) != EFI_SUCCESS)
        return false;
    // A variable shorter than one byte says nothing: off.
    return data && size >= 1 && data[0] != 0;
}
