#include "image-layout.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "boot-header.h"
#include "pe-image.h"

namespace tovan {

static std::string hex(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
    return buf;
}

// Works for any nonzero a, not just powers of two, and leaves exact multiples alone: with a =
// 0x1000, 0x1001 becomes 0x2000 and 0x2000 stays.
static uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Copies the bytes of every loaded section of an ELF to buf at its address; each must lie inside
// [lo, hi) and the buffer must reach hi.
static bool flatten(const elf_file &elf, std::vector<uint8_t> &buf, uint64_t lo, uint64_t hi, std::string *error) {
    for (const auto &s : elf.sections()) {
        // Sections without the ALLOC flag, such as symbol tables and debug data, take no memory at
        // run time and do not belong in the image.
        if (!(s.flags & ELF_SHF_ALLOC) || s.size == 0)
            continue;
        if (s.type == ELF_SHT_REL || s.type == ELF_SHT_RELA) {
            *error = "section " + s.name + " holds run-time relocations; the image must have none";
            return false;
        }
        // These sections have no bytes in the file. The callers pass zero-filled buffers, so
        // skipping is enough, and such a section may lie past hi.
        if (s.type == ELF_SHT_NOBITS)
            continue;
        // The address is compared with hi first, so hi - s.addr cannot wrap. With hi at 0x5000, a
        // section at 0x4800 may hold 0x800 bytes but not 0x801.
        if (s.addr < lo || s.addr > hi || s.size > hi - s.addr) {
            *error = "section " + s.name + " at " + hex(s.addr) + " lies outside " + hex(lo) + "-" + hex(hi);
            return false;
        }
        // The address is used directly as the index, so the buffer must begin at address 0 even
        // when lo is higher.
        std::memcpy(buf.data() + s.addr, elf.bytes().data() + s.offset, s.size);
    }
    return true;
}

std::optional<protected_mode_layout_info> protected_mode_layout(const elf_file &pm, std::string *error) {
    protected_mode_layout_info l;
    // Each row ties a symbol to the field that receives it. A missing symbol fails the whole
    // layout, so the checks below can rely on all of these fields being set.
    struct {
        const char *name;
        uint64_t *field;
    } syms[] = {
        { "entry32", &l.entry32 },
        { "entry64", &l.entry64 },
        { "image_entry_64", &l.image_entry_64 },
        { "image_entry_32", &l.image_entry_32 },
        { "handover_entry_32", &l.handover_entry_32 },
        { "handover_entry_64_jump", &l.handover_entry_64_jump },
        { "image_info", &l.image_info },
        { "compressed_kernel_payload", &l.payload },
        { "_image_data_start", &l.data_start },
        { "_image_data_end", &l.data_end },
        { "_image_end", &l.image_end },
    };
    for (auto &s : syms) {
        auto v = pm.symbol_value(s.name);
        if (!v) {
            *error = std::string("the protected-mode part has no symbol ") + s.name;
            return std::nullopt;
        }
        *s.field = *v;
    }
    for (const auto &s : pm.sections())
        if ((s.flags & ELF_SHF_ALLOC) && (s.type == ELF_SHT_RELA || s.type == ELF_SHT_REL) && s.size != 0) {
            *error = "the protected-mode part has run-time relocations (" + s.name + ")";
            return std::nullopt;
        }
    // These two offsets are fixed entry points that the caller jumps to without looking them up,
    // so the link has to place the code exactly there.
    if (l.entry32 != TOVAN_ENTRY32_OFFSET || l.entry64 != TOVAN_ENTRY64_OFFSET) {
        *error = "entry32/entry64 are at " + hex(l.entry32) + "/" + hex(l.entry64) + ", not at 0/0x200";
        return std::nullopt;
    }
    if (l.handover_entry_64_jump != l.handover_entry_32 + TOVAN_HANDOVER64_DISTANCE) {
        *error = "the 64-bit handover entry is not 0x200 after the 32-bit one";
        return std::nullopt;
    }
    // data_end needs no alignment because build_image pads the file after it. The required order
    // keeps the later subtractions, such as image_end - data_start, from going below zero.
    if (l.data_start % PE_SECTION_ALIGNMENT || l.image_end % PE_SECTION_ALIGNMENT || l.data_start > l.data_end ||
        l.data_end > l.image_end) {
        *error = "the data boundaries of the protected-mode part are not 4 KiB-aligned or out of order";
        return std::nullopt;
    }
    // Stops at data_end: memory from there to image_end has no bytes in the file, and flatten
    // rejects a section that tries to store some there.
    std::vector<uint8_t> flat(l.data_end, 0);
    if (!flatten(pm, flat, 0, l.data_end, error))
        return std::nullopt;
    // Reads a constant from the flattened bytes at its symbol's address. A width of 4 reads 32
    // bits and any other width reads 64, so callers pass only 4 or 8.
    auto read_at = [&](const char *name, unsigned width, uint64_t *out) {
        auto v = pm.symbol_value(name);
        if (!v || *v + width > flat.size()) {
            *error = std::string("the protected-mode part has no constant ") + name;
            return false;
        }
        *out = width == 4 ? get32(flat, *v) : get64(flat, *v);
        return true;
    };
    uint64_t in = 0, out = 0;
    if (!read_at("payload_input_length", 4, &in) || !read_at("payload_output_length", 4, &out) ||
        !read_at("kernel_memory_size", 8, &l.kernel_memory_size))
        return std::nullopt;
    l.payload_input_length = uint32_t(in);
    l.payload_output_length = uint32_t(out);
    // The lower limit on the length matters for the next check, which steps back from the
    // payload's end and must not land before its start.
    if (l.payload + in > l.data_start || in < PAYLOAD_TRAILER_SIZE) {
        *error = "the compressed payload does not fit before .data";
        return std::nullopt;
    }
    // The output length is stored both as a linked constant and at the payload's end. A mismatch
    // means the constants and the payload come from different builds of the kernel.
    if (get32(flat, l.payload + in - PAYLOAD_TRAILER_SIZE) != out) {
        *error = "the payload's size trailer differs from payload_output_length";
        return std::nullopt;
    }
    for (uint64_t e : { l.image_entry_64, l.image_entry_32, l.handover_entry_32, l.image_info })
        if (e >= l.data_start) {
            *error = "an entry or the image information record lies outside .text";
            return std::nullopt;
        }
    return l;
}

uint32_t boot_memory_size_for(uint64_t output_length, uint64_t kernel_memory_size, uint64_t image_end,
                              uint64_t payload_end) {
    return boot_memory_size_from(output_length, kernel_memory_size, image_end, payload_end);
}

std::optional<std::vector<uint8_t>> build_image(const elf_file &pm, const elf_file &setup, std::string *error) {
    auto lo = protected_mode_layout(pm, error);
    if (!lo)
        return std::nullopt;
    const protected_mode_layout_info &l = *lo;
    const uint64_t base = TOVAN_PROTECTED_MODE_START;
    uint64_t pm_size = align_up(l.data_end, PE_FILE_ALIGNMENT);
    if (pm_size == l.data_start)
        pm_size += PE_FILE_ALIGNMENT;  // .data keeps at least one file block
    // Tested before the addresses are narrowed to the 32-bit PE fields below, where a larger value
    // would lose its upper bits.
    if (base + l.image_end > UINT32_MAX) {
        *error = "the image is larger than 4 GiB";
        return std::nullopt;
    }
    std::vector<uint8_t> img(base + pm_size, 0);

    // Protected-mode part.
    std::vector<uint8_t> flat(pm_size, 0);
    // The buffer is longer than data_end, so the padding up to the file alignment stays zero.
    if (!flatten(pm, flat, 0, l.data_end, error))
        return std::nullopt;
    std::memcpy(img.data() + base, flat.data(), pm_size);

    // Setup sectors: the setup program's bytes from 0x26c, around the .compat records.
    const uint64_t compat_reserved_end = TOVAN_COMPAT_OFFSET + 16;
    std::vector<uint8_t> setup_flat(base, 0);
    // The lower bound makes flatten reject setup code that would fall on the headers, which are
    // written separately below.
    if (!flatten(setup, setup_flat, TOVAN_BOOT_HEADER_END, base, error))
        return std::nullopt;
    // Both ranges exclude their ends, so a section from 0x3ff0 to 0x4000 is accepted, and one byte
    // more is an overlap.
    for (const auto &s : setup.sections())
        if ((s.flags & ELF_SHF_ALLOC) && s.type != ELF_SHT_NOBITS && s.size &&
            s.addr < compat_reserved_end && s.addr + s.size > TOVAN_COMPAT_OFFSET) {
            *error = "setup section " + s.name + " overlaps the .compat records at 0x4000";
            return std::nullopt;
        }
    auto banner = setup.symbol_value("setup_version_banner");
    // The lower bound keeps the later subtraction of the bias from going negative, and the upper
    // one keeps the search for the NUL inside the buffer.
    if (!banner || *banner < TOVAN_VERSION_STRING_BIAS || *banner >= base ||
        std::find(setup_flat.begin() + long(*banner), setup_flat.end(), 0) == setup_flat.end()) {
        *error = "the setup program has no NUL-terminated setup_version_banner inside its sectors";
        return std::nullopt;
    }
    std::memcpy(img.data() + TOVAN_BOOT_HEADER_END, setup_flat.data() + TOVAN_BOOT_HEADER_END,
                base - TOVAN_BOOT_HEADER_END);

    // .compat: one record for the IA-32 entry, then the end byte.
    compat_entry ce = { COMPAT_TYPE_ENTRY, sizeof(compat_entry), PE_MACHINE_IA32, uint32_t(base + l.image_entry_32) };
    // Has to follow the copy of the setup bytes, which would overwrite the record with zeros.
    std::memcpy(img.data() + TOVAN_COMPAT_OFFSET, &ce, sizeof ce);
    img[TOVAN_COMPAT_OFFSET + sizeof ce] = COMPAT_TYPE_END;

    // MZ stub.
    tovan_mz_header mz = {};
    mz.magic[0] = 'M';
    mz.magic[1] = 'Z';
    mz.image_magic = TOVAN_MZ_IMAGE_MAGIC;
    mz.pe_offset = TOVAN_PE_HEADER_OFFSET;
    std::memcpy(img.data(), &mz, sizeof mz);

    // PE headers and the section table.
    tovan_pe_headers pe = {};
    std::memcpy(pe.signature, "PE\0\0", 4);
    pe.coff.machine = PE_MACHINE_X86_64;
    pe.coff.section_count = 4;
    pe.coff.symbol_count = PE_SYMBOL_COUNT;
    pe.coff.optional_header_size = sizeof(tovan_pe32plus_header);
    pe.coff.characteristics = PE_COFF_CHARACTERISTICS;
    auto &o = pe.optional;
    // The protected-mode part is linked at address 0, so data_start is also the length of .text.
    const uint32_t text_size = uint32_t(l.data_start);
    const uint32_t data_va = uint32_t(base + l.data_start);
    const uint32_t data_vsize = uint32_t(l.image_end - l.data_start);
    o.magic = PE_MAGIC_PE32PLUS;
    o.major_linker_version = PE_LINKER_MAJOR;
    o.minor_linker_version = PE_LINKER_MINOR;
    o.size_of_code = text_size;
    o.size_of_initialized_data = data_vsize;
    o.address_of_entry_point = uint32_t(base + l.image_entry_64);
    o.base_of_code = uint32_t(base);
    o.section_alignment = PE_SECTION_ALIGNMENT;
    o.file_alignment = PE_FILE_ALIGNMENT;
    o.major_image_version = PE_IMAGE_VERSION_MAJOR;
    o.size_of_image = data_va + data_vsize;
    o.size_of_headers = TOVAN_SETUP_SECTION_OFFSET;
    o.subsystem = PE_SUBSYSTEM_EFI_APPLICATION;
    o.dll_characteristics = PE_DLL_NX_COMPAT;
    o.rva_and_size_count = TOVAN_DATA_DIRECTORY_COUNT;
    // Uses va for both the memory address and the file position, which keeps the two equal.
    // Clearing the header first pads short names with zeros.
    auto section = [](pe_section_header &h, const char *name, uint32_t va, uint32_t vs, uint32_t raw, uint32_t ch) {
        std::memset(&h, 0, sizeof h);
        std::memcpy(h.name, name, std::strlen(name));
        h.virtual_address = va;
        h.virtual_size = vs;
        h.raw_pointer = va;
        h.raw_size = raw;
        h.characteristics = ch;
    };
    section(pe.sections[0], ".setup", TOVAN_SETUP_SECTION_OFFSET, TOVAN_SETUP_SECTION_SIZE, TOVAN_SETUP_SECTION_SIZE,
            PE_SECTION_DATA_READ_DISCARDABLE);
    section(pe.sections[1], ".compat", TOVAN_COMPAT_OFFSET, TOVAN_COMPAT_SIZE, TOVAN_COMPAT_SIZE,
            PE_SECTION_DATA_READ_DISCARDABLE);
    section(pe.sections[2], ".text", uint32_t(base), text_size, text_size, PE_SECTION_CODE);
    // The raw size includes the file padding, while the memory size runs to image_end, so the
    // loader supplies the zero-filled remainder.
    section(pe.sections[3], ".data", data_va, data_vsize, uint32_t(pm_size - l.data_start), PE_SECTION_DATA_READ_WRITE);
    std::memcpy(img.data() + TOVAN_PE_HEADER_OFFSET, &pe, sizeof pe);
    std::memset(img.data() + TOVAN_HEADER_FILL_START, 0xff, TOVAN_BOOT_HEADER_OFFSET - TOVAN_HEADER_FILL_START);

    // boot_header.
    boot_header h = {};
    // Fields not assigned here stay zero from the initializer, including those the boot loader
    // fills in.
    h.setup_sector_count = TOVAN_SETUP_SECTOR_COUNT;
    h.root_readonly_flag = BOOT_ROOT_READONLY;
    // Exact, because pm_size is a multiple of the file alignment.
    h.protected_mode_paragraphs = uint32_t(pm_size / 16);
    h.video_mode_request = BOOT_VIDEO_MODE_NORMAL;
    h.boot_signature = BOOT_SIGNATURE;
    h.setup_jump = BOOT_SETUP_JUMP;
    std::memcpy(h.header_magic, BOOT_HEADER_MAGIC, 4);
    h.protocol_version = BOOT_PROTOCOL_VERSION;
    h.legacy_system_segment = BOOT_LEGACY_SYSTEM_SEGMENT;
    h.version_string_offset = uint16_t(*banner - TOVAN_VERSION_STRING_BIAS);
    h.boot_flags_byte = BOOT_FLAG_LOADED_HIGH;
    h.setup_move_limit = BOOT_SETUP_MOVE_LIMIT;
    h.protected_mode_entry = BOOT_PROTECTED_MODE_ENTRY;
    h.setup_heap_end = BOOT_SETUP_HEAP_END;
    h.initrd_address_limit = BOOT_INITRD_ADDRESS_LIMIT;
    h.load_alignment = BOOT_LOAD_ALIGNMENT;
    h.relocatable_flag = BOOT_RELOCATABLE;
    h.minimum_alignment_log2 = BOOT_MINIMUM_ALIGNMENT_LOG2;
    h.extended_load_flags = BOOT_EXTENDED_LOAD_FLAGS;
    h.command_line_limit = BOOT_COMMAND_LINE_LIMIT;
    // The payload, handover and record offsets count from the protected-mode part, so base is not
    // added as it was for the PE addresses.
    h.compressed_payload_offset = uint32_t(l.payload);
    h.compressed_payload_length = l.payload_input_length;
    h.preferred_address = BOOT_PREFERRED_ADDRESS;
    h.boot_memory_size = boot_memory_size_for(l.payload_output_length, l.kernel_memory_size, l.image_end,
                                              l.payload + l.payload_input_length);
    h.handover_entry_offset = uint32_t(l.handover_entry_32);
    h.info_record_offset = uint32_t(l.image_info);
    std::memcpy(img.data() + TOVAN_BOOT_HEADER_OFFSET, &h, sizeof h);
    return img;
}

}  // namespace tovan
