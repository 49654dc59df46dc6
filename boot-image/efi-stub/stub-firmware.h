// The firmware the EFI stub runs on: its system table and whether that firmware is 64-bit.
// Every firmware call of the EFI stub tests firmware_is_64bit: set, the service is called directly
// in the UEFI x86-64 convention; clear, through call_32bit_service with the IA-32 table layouts.
#pragma once

#include "efi.h"

// Kept by the entry flow before anything else.
extern EFI_SYSTEM_TABLE *efi_system_table;
// 1 in the image file; the 32-bit entries clear it.
extern uint8_t firmware_is_64bit;

static inline EFI_BOOT_SERVICES *boot_services() { return efi_system_table->BootServices; }

// The mixed-mode thunk: calls the 32-bit firmware function at `function` with eight 32-bit stack
// slots (the low halves of a1..a8) and returns its 32-bit result. On the host it calls
// stub_host_call_32bit (null: returns EFI_UNSUPPORTED in its 32-bit form).
extern "C" uint32_t call_32bit_service(uint64_t function, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                       uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8);

// IA-32 layout offsets used by the stub's call sites.
#define IA32_SYSTEM_TABLE_CON_OUT 0x2c
#define IA32_TEXT_OUTPUT_OUTPUT_STRING 0x04

#if KELVARN_HOST
extern uint32_t (*stub_host_call_32bit)(uint64_t function, const uint64_t args[8]);
#endif
