// Firmware globals of the EFI stub.
#include "stub-firmware.h"

EFI_SYSTEM_TABLE *efi_system_table;
uint8_t firmware_is_64bit = 1;

#if KELVARN_HOST
uint32_t (*stub_host_call_32bit)(uint64_t function, const uint64_t args[8]);

extern "C" uint32_t call_32bit_service(uint64_t function, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                       uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8) {
    const uint64_t args[8] = {a1, a2, a3, a4, a5, a6, a7, a8};
    return stub_host_call_32bit ? stub_host_call_32bit(function, args) : 0x80000003u;
}
#endif
