// Confidential-guest hooks of the unpacking side (AMD SEV, SEV-ES, SEV-SNP and Intel TDX) and of
// unaccepted memory, as the entry code, the identity-map builder and the boot driver call them.
#pragma once

#include <stdint.h>

struct boot_param_page;

extern "C" {
// SEV_STATUS as read by sev_setup; the 32-bit entry sets the low half to 1 when it found an
// encryption bit. Kept in initialised data: the 32-bit entry writes it before the image is copied.
extern uint64_t sev_status;
// The page-table encryption bit, 0 when memory is not encrypted.
extern uint64_t memory_encryption_mask;

// 32-bit code (called by entry32): the encryption bit position or 0; the #VC table of the
// 32-bit entry; the encryption check through the 32-bit entry's new tables.
uint32_t sev_cbit_position();
void idt_load_32();
void sev_cbit_check_32();

// Gate targets for vector 29 before and after the image copy.
void vc_stage1_entry_stub();
void vc_stage2_entry_stub();
}

// The 64-bit entry's guest set-up (page may be null); also called by the EFI stub.
extern "C" void sev_setup(boot_param_page *page);
// Adds what the guest code needs to the new identity map and checks the encryption bit through
// it; returns the table.
uint64_t sev_prepare_ident_maps(uint64_t top_table);
// Returns only when the guest runs with no feature this image does not support.
void snp_features_enforce();
// One 4 KiB page made private (encrypted) or shared with the hypervisor.
void snp_page_to_private(uint64_t address);
void snp_page_to_shared(uint64_t address);
// The boot GHCB page: whether an address lies on it, and its removal before the kernel starts.
bool is_boot_ghcb_page(uint64_t address);
void ghcb_boot_shutdown();
// Inside a TDX guest, replaces port_io_table's operations.
void tdx_guest_detect();
// Unaccepted memory: true when the loader handed over an unaccepted-memory table.
bool unaccepted_table_setup();
void accept_bitmap_range(uint64_t start, uint64_t size);
