// Entry point and main flow of kelvarn-stub.
#include "efi.h"
#include "util.h"

EFI_SYSTEM_TABLE *ST;
EFI_BOOT_SERVICES *BS;
EFI_RUNTIME_SERVICES *RT;

extern "C" EFI_STATUS EFIAPI stub_efi_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
    ST = system_table;
    BS = system_table->BootServices;
    RT = system_table->RuntimeServices;
    ST->ConOut->OutputString(ST->ConOut, u"kelvarn-stub\r\n");
    return EFI_NOT_FOUND;
}
