// The PE entry of tovan, until the EFI path that unpacks and starts the kernel proper is built:
// it says so on the firmware console and returns EFI_LOAD_ERROR.
#include "efi.h"
#include "stub-console.h"
#include "stub-firmware.h"

extern "C" EFI_STATUS EFIAPI image_entry_64(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
    (void)image;
    efi_system_table = st;
    stub_log_print(STUB_LEVEL_ERROR "ERROR: the kernel start from the PE entry is not built yet\n");
    return EFI_LOAD_ERROR;
}
