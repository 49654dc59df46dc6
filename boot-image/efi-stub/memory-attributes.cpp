// Making memory executable under the firmware (see memory-attributes.h).
#include "memory-attributes.h"

#include "stub-console.h"
#include "stub-firmware.h"

// Lifts execute protection from a memory range by one of two firmware interfaces, held in these
// pointers, which have to be set before the call. The attribute protocol takes precedence and its
// failures reach the caller. The DXE walk is best effort: it reports success even when it stops
// early, as does a call with both pointers null.
EFI_DXE_SERVICES *efi_dxe_services;
EFI_MEMORY_ATTRIBUTE_PROTOCOL *efi_memory_attribute;

EFI_STATUS unprotect_range(uint64_t start, uint64_t size) {
    // Attributes apply to whole pages, so the range widens outwards: start 0x1800 with size 0x1000
    // becomes 0x1000 to 0x3000.
    const uint64_t range_start = start & ~(uint64_t)(EFI_PAGE_SIZE - 1);
    const uint64_t range_end = (start + size + EFI_PAGE_SIZE - 1) & ~(uint64_t)(EFI_PAGE_SIZE - 1);
    if (efi_memory_attribute) {
        // Read-only is set before execution is allowed, so this sequence never opens a writable
        // and executable window.
        EFI_STATUS status =
            memory_attribute_set(efi_memory_attribute, range_start, range_end - range_start, EFI_MEMORY_RO);
        if (status != EFI_SUCCESS) {
            stub_log_print(STUB_LEVEL_WARNING "WARNING: Failed to set EFI_MEMORY_RO attribute\n");
            return status;
        }
        status = memory_attribute_clear(efi_memory_attribute, range_start, range_end - range_start, EFI_MEMORY_XP);
        if (status != EFI_SUCCESS) {
            stub_log_print(STUB_LEVEL_WARNING "WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
            return status;
        }
        return EFI_SUCCESS;
    }
    if (efi_dxe_services) {
        for (uint64_t cursor = start; cursor < start + size;) {
            EFI_GCD_MEMORY_SPACE_DESCRIPTOR d;
            if (dxe_get_memory_space_descriptor(efi_dxe_services, cursor, &d) != EFI_SUCCESS)
                return EFI_SUCCESS;
            // A descriptor that does not move the cursor on would never end the walk.
            if (d.BaseAddress + d.Length <= cursor)
                return EFI_SUCCESS;
            // Moves on before the filter below, so skipped descriptors also advance the walk.
            cursor = d.BaseAddress + d.Length;
            if ((d.GcdMemoryType == EfiGcdMemoryTypeSystemMemory || d.GcdMemoryType == EfiGcdMemoryTypeMoreReliable) &&
                (d.Attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP))) {
                // A descriptor can reach past the request on both sides; the change is clipped to
                // the rounded range so that neighbouring memory keeps its protection.
                const uint64_t s = d.BaseAddress > range_start ? d.BaseAddress : range_start;
                const uint64_t e = d.BaseAddress + d.Length < range_end ? d.BaseAddress + d.Length : range_end;
                // Passing write-back alone leaves out both the RO and XP bits.
                EFI_STATUS status = dxe_set_memory_space_attributes(efi_dxe_services, s, e - s, EFI_MEMORY_WB);
                if (status != EFI_SUCCESS) {
                    stub_log_print(STUB_LEVEL_WARNING "WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n",
                                   s, e, status);
                    return EFI_SUCCESS;
                }
            }
        }
    }
    return EFI_SUCCESS;
}
