// Flattened devicetree blobs: the root compatible string, matching, and installation as the
// firmware's devicetree configuration table.
#include "devicetree.h"

#include "efi-string.h"
#include "log.h"
#include "util.h"

#define DT_PAGE_SIZE UINT64_C(4096)

void *devicetree_firmware_table(void) {
    return find_configuration_table(&EFI_DEVICE_TREE_TABLE_GUID);
}

EFI_STATUS devicetree_allocate(DtInstallRecord *state, size_t size) {
    assert_fatal(state);

    uint64_t pages = (uint64_t)size / DT_PAGE_SIZE + ((uint64_t)size % DT_PAGE_SIZE != 0);
    EFI_PHYSICAL_ADDRESS addr = 0;
    EFI_STATUS status = BS->AllocatePages(AllocateAnyPages, EfiACPIReclaimMemory, pages, &addr);
    if (status != EFI_SUCCESS)
        return status;

    state->address = addr;
    state->page_count = pages;
    return EFI_SUCCESS;
}

// Big-endian u32 at an aligned word.
static uint32_t be32(const void *p) {
    uint32_t v;
    __builtin_memcpy(&v, p, sizeof(v));
    return __builtin_bswap32(v);
}

const char *devicetree_get_compatible(const void *dtb) {
    assert_fatal(dtb);

    if ((uintptr_t)dtb % 4 != 0)
        return nullptr;

    const uint8_t *b = (const uint8_t *)dtb;
    if (be32(b) != FDT_MAGIC)
        return nullptr;

    uint64_t total_size = be32(b + 4);
    uint64_t struct_off = be32(b + 8);
    uint64_t strings_off = be32(b + 0x0c);
    uint64_t strings_size = be32(b + 0x20);
    uint64_t struct_size = be32(b + 0x24);

    uint64_t end;
    if (__builtin_add_overflow((uint64_t)(uintptr_t)dtb, total_size, &end))
        return nullptr;
    if (strings_off + strings_size > UINT32_MAX || strings_off + strings_size > total_size)
        return nullptr;
    if (struct_off % 4 != 0 || struct_size % 4 != 0)
        return nullptr;
    if (struct_off + struct_size > UINT32_MAX || struct_off + struct_size > strings_off ||
        struct_off + struct_size == 0)
        return nullptr;

    const uint8_t *words = b + struct_off;
    const char *strings = (const char *)b + strings_off;
    uint64_t n_words = struct_size / 4;

    for (uint64_t i = 0; i < n_words;) {
        uint32_t token = be32(words + i * 4);

        switch (token) {
        case FDT_NOP:
            i++;
            break;

        case FDT_BEGIN_NODE:
            // Only the root, whose name is empty (one zero word), is looked at.
            if (i + 1 >= n_words || be32(words + (i + 1) * 4) != 0)
                return nullptr;
            i += 2;
            break;

        case FDT_PROP: {
            if (i + 3 >= n_words)
                return nullptr;
            uint64_t len = be32(words + (i + 1) * 4);
            uint64_t name_off = be32(words + (i + 2) * 4);
            uint64_t value_words = len / 4 + (len % 4 != 0);

            if (name_off + 10 < strings_size && str8_compare_n(strings + name_off, "compatible", 11) == 0) {
                if (len == 0)
                    return nullptr;
                if (i + 3 + value_words > n_words)
                    return nullptr;
                const char *value = (const char *)words + (i + 3) * 4;
                if (value[len - 1] != 0)
                    return nullptr;
                return value;
            }

            i += 3 + value_words;
            break;
        }

        default:
            return nullptr;
        }
    }

    return nullptr;
}

EFI_STATUS devicetree_match_by_compatible(const void *dtb, size_t dtb_size, const char *compat) {
    assert_fatal(dtb);
    assert_fatal(compat);

    if ((uintptr_t)dtb % 4 != 0)
        return EFI_INVALID_PARAMETER;
    if ((uint64_t)dtb_size < FDT_HEADER_SIZE)
        return EFI_INVALID_PARAMETER;
    if ((uint64_t)be32((const uint8_t *)dtb + 4) > (uint64_t)dtb_size)
        return EFI_INVALID_PARAMETER;

    const char *root = devicetree_get_compatible(dtb);
    if (!root)
        return EFI_INVALID_PARAMETER;

    return str8_compare_n(root, compat, SIZE_MAX) == 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS devicetree_install_from_memory(DtInstallRecord *state, const void *dtb_buffer, size_t dtb_length) {
    assert_fatal(state);
    assert_fatal(dtb_buffer && dtb_length > 0);

    // The table to put back at the end is the one in place before the record's first copy
    // existed: the firmware's own, never a copy of ours.
    bool first = state->page_count == 0 && state->n_earlier == 0;
    void *previous = first ? devicetree_firmware_table() : state->previous_table;

    // A failed allocation leaves the record as it was.
    DtInstallRecord copy = {};
    EFI_STATUS status = devicetree_allocate(&copy, dtb_length);
    if (status != EFI_SUCCESS)
        return status;
    if (state->page_count != 0) {
        grow_pool_array(&state->earlier, state->n_earlier, state->n_earlier + 1);
        state->earlier[state->n_earlier++] = dt_page_range{ state->address, state->page_count };
    }
    state->address = copy.address;
    state->page_count = copy.page_count;
    state->previous_table = previous;

    __builtin_memcpy((void *)(uintptr_t)state->address, dtb_buffer, dtb_length);

    EFI_DT_FIXUP_PROTOCOL *fixup = nullptr;
    if (BS->LocateProtocol(&EFI_DT_FIXUP_PROTOCOL_GUID, nullptr, (void **)&fixup) == EFI_SUCCESS && fixup) {
        UINTN size = state->page_count * DT_PAGE_SIZE;
        status = fixup->Fixup(fixup, (void *)(uintptr_t)state->address, &size, DEVICETREE_FIXUP_FLAGS);
        if (status == EFI_BUFFER_TOO_SMALL) {
            EFI_PHYSICAL_ADDRESS first = state->address;
            uint64_t first_pages = state->page_count;

            // Never smaller than the blob that is copied over.
            uint64_t want = (uint64_t)size > (uint64_t)dtb_length ? (uint64_t)size : (uint64_t)dtb_length;
            status = devicetree_allocate(state, want);
            if (status != EFI_SUCCESS)
                return status;

            __builtin_memcpy((void *)(uintptr_t)state->address, (const void *)(uintptr_t)first, dtb_length);
            status = BS->FreePages(first, first_pages);
            if (status != EFI_SUCCESS)
                return status;

            size = state->page_count * DT_PAGE_SIZE;
            status = fixup->Fixup(fixup, (void *)(uintptr_t)state->address, &size, DEVICETREE_FIXUP_FLAGS);
        }
        if (status != EFI_SUCCESS)
            return status;
    }

    return BS->InstallConfigurationTable(&EFI_DEVICE_TREE_TABLE_GUID, (void *)(uintptr_t)state->address);
}

void devicetree_cleanup(DtInstallRecord *state) {
    assert_fatal(state);

    if (state->page_count == 0 && state->n_earlier == 0)
        return;

    // The copies: the last installation's, then the earlier ones.
    size_t n = state->n_earlier + (state->page_count != 0);
    auto range = [&](size_t i) {
        return i < state->n_earlier ? state->earlier[i] : dt_page_range{ state->address, state->page_count };
    };

    // The table goes back only while a copy of ours is in place. After a failed installation the
    // firmware's own table (or none) is still there: nothing to put back, and no null to install.
    void *current = devicetree_firmware_table();
    dt_page_range in_use = {};
    for (size_t i = 0; i < n; i++)
        if (current && range(i).address == (EFI_PHYSICAL_ADDRESS)(uintptr_t)current)
            in_use = range(i);
    dt_page_range kept = {};
    if (in_use.page_count != 0 &&
        BS->InstallConfigurationTable(&EFI_DEVICE_TREE_TABLE_GUID, state->previous_table) != EFI_SUCCESS)
        kept = in_use;

    // Pages the firmware will not take back are only lost memory.
    for (size_t i = 0; i < n; i++)
        if (kept.page_count == 0 || range(i).address != kept.address)
            (void)BS->FreePages(range(i).address, range(i).page_count);
    pool_free(state->earlier);

    void *previous = state->previous_table;
    *state = DtInstallRecord{};
    // A copy that is still the table stays allocated, and recorded for another try.
    if (kept.page_count != 0)
        *state = DtInstallRecord{ kept.address, kept.page_count, previous, nullptr, 0 };
}
