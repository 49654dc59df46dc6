// PE section lookup: headers, section tables, profiles.
#include "pe.h"

#include "chid.h"
#include "devicetree.h"
#include "log.h"
#include "util.h"

// A name's position here is also the slot in sections[] that receives its span, so reordering the
// names changes what every slot means, and arrays filled through this table need SECTION_MAX
// entries. The closing null is what ends the lookup loops, which take no count.
const char *const section_names[SECTION_MAX + 1] = {
    ".tovan",
    ".osrel",
    ".cmdline",
    ".initrd",
    ".ucode",
    ".splash",
    ".dtb",
    ".uname",
    ".sbat",
    ".pcrsig",
    ".pcrpkey",
    ".profile",
    ".dtbauto",
    ".hwids",
    nullptr,
};

// Bytes of the PE header that verify_pe reads: signature, COFF header, optional-header Magic.
#define PE_VERIFY_SPAN (PE_OPTIONAL_HEADER_OFFSET + 2)

// Reads PE_VERIFY_SPAN bytes from pe without a length to check them against, so the caller must
// have bounded them first, as pe_header_checked does. A machine value of 0 passes only with
// allow_compatibility, and an image without sections is refused.
bool verify_pe(const void *dos, const void *pe, bool allow_compatibility) {
    assert_fatal(dos);
    assert_fatal(pe);

    const uint8_t *p = (const uint8_t *)pe;
    if (p[0] != 'P' || p[1] != 'E' || p[2] != 0 || p[3] != 0)
        return false;

    uint16_t machine = read_le16(p + PE_MACHINE_OFFSET);
    if (machine != PE_MACHINE_X86_64 && !(machine == 0 && allow_compatibility))
        return false;

    if (read_le16(p + PE_NUMBER_OF_SECTIONS_OFFSET) == 0)
        return false;

    uint16_t magic = read_le16(p + PE_OPTIONAL_HEADER_OFFSET + PE_OPT_MAGIC_OFFSET);
    return magic == PE_MAGIC_PE32 || magic == PE_MAGIC_PE32PLUS;
}

// Returns the PE header inside base, or null if any header or the section table would reach past
// size. The optional outputs are written only after every check has passed, so a failure leaves
// them untouched.
const uint8_t *pe_header_checked(const void *base, size_t size, bool allow_compatibility,
                                 const pe_section_header **ret_section_table, size_t *ret_n_section_table) {
    assert_fatal(base);

    const uint8_t *b = (const uint8_t *)base;
    if (size < PE_DOS_HEADER_SIZE || b[0] != 'M' || b[1] != 'Z')
        return nullptr;

    uint64_t lfanew = read_le32(b + PE_DOS_LFANEW_OFFSET);
    // The order matters: lfanew > size is ruled out before the unsigned subtraction, which would
    // otherwise wrap to a huge value and let the span check pass.
    if (lfanew <= 0x3f || lfanew > size || size - lfanew < PE_VERIFY_SPAN)
        return nullptr;

    const uint8_t *pe = b + lfanew;
    if (!verify_pe(b, pe, allow_compatibility))
        return nullptr;

    uint64_t n = read_le16(pe + PE_NUMBER_OF_SECTIONS_OFFSET);
    uint64_t table = lfanew + PE_OPTIONAL_HEADER_OFFSET + read_le16(pe + PE_SIZE_OF_OPTIONAL_HEADER_OFFSET);
    // The division rounds down to the number of whole 40-byte headers that fit. With size 1000 and
    // the table at 400, 600 / 40 = 15 headers fit, so a count of 16 is refused.
    if (table > size || (size - table) / sizeof(pe_section_header) < n)
        return nullptr;

    if (ret_section_table)
        *ret_section_table = (const pe_section_header *)(b + table);
    if (ret_n_section_table)
        *ret_n_section_table = n;
    return pe;
}

const pe_section_header *pe_section_table_from_base(const void *base, size_t image_size, size_t *ret_n_section_table) {
    assert_fatal(base);
    assert_fatal(ret_n_section_table);

    const pe_section_header *table = nullptr;
    if (!pe_header_checked(base, image_size, /* allow_compatibility= */ false, &table, ret_n_section_table))
        return nullptr;
    return table;
}

// The header's name field is 8 bytes with no NUL when the name fills it, as ".dtbauto" and
// ".profile" do, so the loop stops at 8 and then reports a match. Shorter names must end together:
// ".dtb" against ".dtbauto" fails at index 4, NUL against 'a'. Characters of name past the eighth
// are not compared.
bool pe_section_name_equal(const char *header_name, const char *name) {
    assert_fatal(header_name);
    assert_fatal(name);

    for (size_t i = 0; i < 8; i++) {
        if (header_name[i] != name[i])
            return false;
        if (header_name[i] == 0)
            return true;
    }
    return true;
}

// Decides whether one .dtbauto candidate fits this machine. A firmware compatible string settles
// it alone, and the hardware record is then not consulted even if the candidate does not match.
// The index only identifies the section in the log, counted from the start of the table that was
// searched.
bool pe_use_this_dtb(const void *dtb, size_t size, const void *device_table, const void *device, size_t index) {
    assert_fatal(dtb);

    // The firmware's own devicetree, when it has one with a root compatible, decides.
    const void *firmware_dtb = devicetree_firmware_table();
    const char *compat = firmware_dtb ? devicetree_get_compatible(firmware_dtb) : nullptr;
    if (compat)
        return devicetree_match_by_compatible(dtb, size, compat) == EFI_SUCCESS;

    // Otherwise the hardware record chosen from .hwids. Its compatible offset was checked
    // against the table by pe_locate_sections.
    if (!device || !device_table)
        return false;
    const hwids_entry *entry = (const hwids_entry *)device;
    if (entry->descriptor != HWIDS_DESCRIPTOR_DEVICETREE || entry->compatible_offset == 0)
        return false;

    EFI_STATUS status =
            devicetree_match_by_compatible(dtb, size, (const char *)device_table + entry->compatible_offset);
    if (status == EFI_SUCCESS)
        return true;
    // An ordinary mismatch is expected while several candidates are tried and stays silent; only
    // this status is logged. Either way the candidate is refused and the search can go on.
    if (status == EFI_INVALID_PARAMETER)
        log_error(status, "Found bad DT blob in PE section %zu", index);
    return false;
}

namespace {

enum span_view {
    SPAN_MEMORY, // the image is mapped: VirtualAddress + VirtualSize must lie inside the bound
    SPAN_FILE,   // the image lies as on disk: PointerToRawData + file size must lie inside the bound
};

bool header_span_ok(const pe_section_header *h, span_view view, size_t validate_base, size_t bound) {
    // Widened to 64 bits so that the sums cannot wrap: 0xfffff000 + 0x2000 gives 0x100001000,
    // which fails a smaller bound, where 32-bit arithmetic would give 0x1000 and pass.
    uint64_t va = h->virtual_address, vs = h->virtual_size;

    if (view == SPAN_FILE) {
        uint64_t file_size = vs < h->raw_size ? vs : h->raw_size;
        return (uint64_t)h->raw_pointer + file_size <= bound;
    }

    // The memory range must not wrap around the address space ...
    if (validate_base != 0) {
        uint64_t start, end;
        if (__builtin_add_overflow((uint64_t)validate_base, va, &start) || __builtin_add_overflow(start, vs, &end))
            return false;
    }
    // ... and must lie inside the image.
    return va + vs <= bound;
}

// For each name, takes the first header that matches, lies inside the bound and, for .dtbauto,
// suits the machine. Slots without such a header are not written, so callers clear sections[]
// beforehand to tell absent from found.
void locate_sections(const pe_section_header section_table[], size_t n_section_table,
                     const char *const section_names[], span_view view, size_t validate_base, size_t bound,
                     const void *device_table, const void *device, SectionSpan sections[]) {
    assert_fatal(section_table || n_section_table == 0);
    assert_fatal(section_names);
    assert_fatal(sections);

    if (!section_table || n_section_table == 0)
        return;

    const char *const *names = section_names;

    for (size_t i = 0; names[i]; i++) {
        bool is_dtbauto = pe_section_name_equal(names[i], ".dtbauto");

        for (size_t j = 0; j < n_section_table; j++) {
            const pe_section_header *h = section_table + j;

            if (!pe_section_name_equal(h->name, names[i]))
                continue;
            // An out-of-range header is passed over rather than ending the search, so a later
            // header of the same name can still fill the slot.
            if (!header_span_ok(h, view, validate_base, bound))
                continue;

            if (is_dtbauto) {
                // Judging a devicetree means reading its bytes at their mapped address. Without a
                // mapped base no candidate can be judged, so this name is abandoned and its slot
                // stays as it was.
                if (validate_base == 0 || view != SPAN_MEMORY)
                    break;
                if (!pe_use_this_dtb((const uint8_t *)validate_base + h->virtual_address, h->virtual_size,
                                     device_table, device, j))
                    continue;
            }

            // The file size is the smaller of the two sizes. Virtual size 0x1234 with raw size
            // 0x1400 gives 0x1234, dropping the padding; virtual size 0x3000 with raw size 0x1400
            // gives 0x1400, as the file holds no more.
            sections[i] = SectionSpan{
                .memory_size = h->virtual_size,
                .memory_offset = h->virtual_address,
                .file_size = h->virtual_size < h->raw_size ? h->virtual_size : h->raw_size,
                .file_offset = h->raw_pointer,
            };
            break;
        }
    }
}

} // namespace

void pe_locate_sections_internal(const pe_section_header section_table[], size_t n_section_table,
                                 const char *const names[], size_t validate_base, size_t image_size,
                                 const void *device_table, const void *device, SectionSpan sections[]) {
    locate_sections(section_table, n_section_table, names, SPAN_MEMORY, validate_base, image_size, device_table,
                    device, sections);
}

static bool looking_for_dbauto(const char *const section_names[]) {
    assert_fatal(section_names);

    for (size_t i = 0; section_names[i]; i++)
        if (pe_section_name_equal(section_names[i], ".dtbauto"))
            return true;
    return false;
}

// Works out which hardware record, if any, should judge .dtbauto candidates, then runs the
// ordinary lookup. Names without .dtbauto skip that work and may come with a validate_base of 0.
void pe_locate_sections(const pe_section_header section_table[], size_t n_section_table, const char *const names[],
                        size_t validate_base, size_t image_size, SectionSpan sections[]) {
    if (!looking_for_dbauto(names)) {
        pe_locate_sections_internal(section_table, n_section_table, names, validate_base, image_size, nullptr,
                                    nullptr, sections);
        return;
    }

    assert_fatal(validate_base != 0);

    // .dtbauto: the firmware's devicetree picks the candidate when there is one ...
    if (devicetree_firmware_table()) {
        pe_locate_sections_internal(section_table, n_section_table, names, validate_base, image_size, nullptr,
                                    nullptr, sections);
        return;
    }

    // ... else this machine's hardware IDs matched against the .hwids of the same table. Without
    // a device no .dtbauto candidate is accepted; every other name is found as usual.
    static const char *const hwids_names[] = { ".hwids", nullptr };
    // Zeroed because the lookup leaves an absent section's slot alone; a memory size of 0 below
    // therefore means no .hwids. Only the headers passed in are searched, so for a profile the
    // .hwids must be among that profile's own headers.
    SectionSpan hwids_section[1] = {};
    pe_locate_sections_internal(section_table, n_section_table, hwids_names, validate_base, image_size, nullptr,
                                nullptr, hwids_section);
    if (hwids_section[0].memory_size == 0) {
        pe_locate_sections_internal(section_table, n_section_table, names, validate_base, image_size, nullptr,
                                    nullptr, sections);
        return;
    }

    const void *hwids = (const uint8_t *)validate_base + hwids_section[0].memory_offset;
    size_t hwids_size = hwids_section[0].memory_size;
    const hwids_entry *device = nullptr;
    EFI_STATUS status = chid_match(hwids, hwids_size, &device);
    if (status == EFI_NOT_FOUND) {
        log_notice("HWID matching failed, no DT blob will be selected.");
        device = nullptr;
    } else if (status != EFI_SUCCESS) {
        log_error(status, "HWID matching failed, no DT blob will be selected: %m");
        device = nullptr;
    } else if (!hwids_entry_compatible(hwids, hwids_size, device))
        // A compatible string outside the table counts as none: no candidate can match.
        device = nullptr;

    // The table and the record are passed together or both as null, since the record's compatible
    // offset counts from the start of that table.
    pe_locate_sections_internal(section_table, n_section_table, names, validate_base, image_size,
                                device ? hwids : nullptr, device, sections);
}

// For an image already mapped at base, which doubles as validate_base so .dtbauto candidates can
// be read. The whole table is searched without regard to .profile boundaries, so the first usable
// header of a name wins.
EFI_STATUS pe_memory_locate_sections(const void *base, size_t image_size, const char *const names[],
                                     SectionSpan sections[]) {
    assert_fatal(base);

    const pe_section_header *table = nullptr;
    size_t n = 0;
    if (!pe_header_checked(base, image_size, /* allow_compatibility= */ false, &table, &n))
        return EFI_LOAD_ERROR;

    pe_locate_sections(table, n, names, (size_t)base, image_size, sections);
    return EFI_SUCCESS;
}

// For an image laid out as on disk: bounds are checked on the file offsets and .dtbauto is never
// filled in. Callers should read the contents through file_offset and file_size.
EFI_STATUS pe_file_locate_sections(const void *file, size_t file_size, bool allow_compatibility,
                                   const char *const names[], SectionSpan sections[]) {
    assert_fatal(file);

    const pe_section_header *table = nullptr;
    size_t n = 0;
    if (!pe_header_checked(file, file_size, allow_compatibility, &table, &n))
        return EFI_LOAD_ERROR;

    locate_sections(table, n, names, SPAN_FILE, 0, file_size, nullptr, nullptr, sections);
    return EFI_SUCCESS;
}

// The profile starting at start: its .profile header and the headers up to the next one.
static size_t pe_section_table_find_profile_length(const pe_section_header section_table[], size_t n_section_table,
                                                   const pe_section_header *start) {
    assert_fatal(start >= section_table);
    assert_fatal(start < section_table + n_section_table);
    assert_fatal(pe_section_name_equal((const char *) start->name, ".profile"));

    const pe_section_header *end = section_table + n_section_table;
    for (const pe_section_header *p = start + 1; p < end; p++)
        if (pe_section_name_equal(p->name, ".profile"))
            return p - start;
    return end - start;
}

// UINT32_MAX selects the base sections, those before the first .profile; other values count
// profiles from 0. For .osrel, .profile, .cmdline, .profile, .uname, the base is .osrel, profile 1
// is the last two headers, and profile 2 gives EFI_NOT_FOUND. The names looked up include
// .dtbauto, so validate_base must not be 0.
EFI_STATUS pe_locate_profile_sections(const pe_section_header section_table[], size_t n_section_table,
                                      uint32_t profile, size_t validate_base, size_t image_size,
                                      SectionSpan sections[]) {
    assert_fatal(section_table || n_section_table == 0);
    assert_fatal(sections);

    if (profile == UINT32_MAX) {
        if (!section_table)
            return EFI_NOT_FOUND;
        assert_fatal(n_section_table > 0);

        size_t n = 0;
        while (n < n_section_table && !pe_section_name_equal(section_table[n].name, ".profile"))
            n++;

        // If the first header is already a .profile, n is 0: nothing is written to sections[] and
        // the result is still EFI_SUCCESS.
        pe_locate_sections(section_table, n, section_names, validate_base, image_size, sections);
        return EFI_SUCCESS;
    }

    if (!section_table || n_section_table == 0)
        return EFI_NOT_FOUND;

    const pe_section_header *start = nullptr;
    uint64_t seen = 0;
    for (size_t j = 0; j < n_section_table; j++) {
        if (!pe_section_name_equal(section_table[j].name, ".profile"))
            continue;
        if (seen++ == profile) {
            start = section_table + j;
            break;
        }
    }
    if (!start)
        return EFI_NOT_FOUND;

    // The slice begins with the .profile header itself, so that section is located too, and base
    // sections are not merged in; a caller wanting both makes two calls.
    size_t n = pe_section_table_find_profile_length(section_table, n_section_table, start);
    pe_locate_sections(start, n, section_names, validate_base, image_size, sections);
    return EFI_SUCCESS;
}
