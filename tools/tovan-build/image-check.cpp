/*
 * Audits a finished image by copying its headers out of the bytes, comparing fixed fields with the
 * constants they must hold, and then cross-checking the fields that depend on one another.
 * check_image hands mismatches to one checker and carries on, so a single run can report many
 * problems; only a file too short for the fixed reads ends it early. The section bounds from the
 * PE headers later decide whether entries and records lie in .text. Boot-header offsets count from
 * the protected-mode part while PE addresses count from the start of the file, so start is added
 * to convert. When a link is supplied, its symbols and embedded constants are compared last.
 */
#include "image-check.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "boot-header.h"
#include "kernel-payload.h"
#include "pe-image.h"
#include "precopy-check.h"

namespace tovan {

namespace {

std::string hex(uint64_t v) {
    // The longest result is "0x", sixteen digits and the NUL, 19 bytes, so the buffer cannot
    // truncate it.
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
    return buf;
}

// Gathers messages instead of stopping at the first failure. Neither method tells the caller
// whether its test passed, so code that depends on a condition has to test it again itself.
struct checker {
    std::vector<std::string> problems;
    // Both values must deduce to the same T, which is why callers cast literals, as in
    // uint16_t(4). Values are widened to 64 bits for the message, so a signed -1 prints as
    // 0xffffffffffffffff.
    template <typename T>
    void expect(const char *what, T got, T want) {
        if (got != want)
            problems.push_back(std::string(what) + " is " + hex(uint64_t(got)) + ", expected " + hex(uint64_t(want)));
    }
    void require(bool ok, const std::string &what) {
        if (!ok)
            problems.push_back(what);
    }
};

}  // namespace

std::vector<std::string> check_image(const std::vector<uint8_t> &file, const elf_file *pm) {
    checker c;
    const uint64_t pm_start = TOVAN_PROTECTED_MODE_START;
    // The headers and the .compat record are read at fixed offsets without further length tests,
    // so a file that ends before the protected-mode part must stop here.
    if (file.size() < pm_start + 0x200) {
        c.problems.push_back("the file is too short (" + std::to_string(file.size()) + " bytes)");
        return c.problems;
    }
    tovan_mz_header mz;
    tovan_pe_headers pe;
    boot_header h;
    // Copying into structs avoids the alignment and aliasing trouble of casting a byte pointer.
    // The fields are then used without byte swapping, so the struct layouts must match the file
    // exactly and the host must be little-endian.
    std::memcpy(&mz, file.data(), sizeof mz);
    std::memcpy(&pe, file.data() + TOVAN_PE_HEADER_OFFSET, sizeof pe);
    std::memcpy(&h, file.data() + TOVAN_BOOT_HEADER_OFFSET, sizeof h);

    // MZ stub (rule 7: bytes 0x02-0x37 are zero).
    c.require(mz.magic[0] == 'M' && mz.magic[1] == 'Z', "no \"MZ\" at offset 0");
    for (uint8_t b : mz.zero)
        if (b != 0) {
            c.problems.push_back("MZ stub bytes 0x02-0x37 are not all zero");
            // One message is enough for the whole range; without the break a damaged stub would
            // add a line for each nonzero byte.
            break;
        }
    c.expect("mz_image_magic", mz.image_magic, TOVAN_MZ_IMAGE_MAGIC);
    c.expect("e_lfanew", mz.pe_offset, TOVAN_PE_HEADER_OFFSET);

    // COFF and optional header: the fixed fields.
    c.require(std::memcmp(pe.signature, "PE\0\0", 4) == 0, "no \"PE\\0\\0\" at 0x40");
    c.expect("Machine", pe.coff.machine, PE_MACHINE_X86_64);
    c.expect("NumberOfSections", pe.coff.section_count, uint16_t(4));
    c.expect("TimeDateStamp", pe.coff.time_date_stamp, 0u);
    c.expect("PointerToSymbolTable", pe.coff.symbol_table_pointer, 0u);
    c.expect("NumberOfSymbols", pe.coff.symbol_count, PE_SYMBOL_COUNT);
    c.expect("SizeOfOptionalHeader", pe.coff.optional_header_size, uint16_t(sizeof(tovan_pe32plus_header)));
    c.expect("Characteristics", pe.coff.characteristics, PE_COFF_CHARACTERISTICS);
    const auto &o = pe.optional;
    c.expect("Magic", o.magic, PE_MAGIC_PE32PLUS);
    c.expect("MajorLinkerVersion", o.major_linker_version, PE_LINKER_MAJOR);
    c.expect("MinorLinkerVersion", o.minor_linker_version, PE_LINKER_MINOR);
    c.expect("SizeOfUninitializedData", o.size_of_uninitialized_data, 0u);
    c.expect("BaseOfCode", o.base_of_code, uint32_t(pm_start));
    c.expect("ImageBase", o.image_base, uint64_t(0));
    c.expect("SectionAlignment", o.section_alignment, PE_SECTION_ALIGNMENT);
    c.expect("FileAlignment", o.file_alignment, PE_FILE_ALIGNMENT);
    c.expect("MajorOperatingSystemVersion", o.major_os_version, uint16_t(0));
    c.expect("MinorOperatingSystemVersion", o.minor_os_version, uint16_t(0));
    c.expect("MajorImageVersion", o.major_image_version, PE_IMAGE_VERSION_MAJOR);
    c.expect("MinorImageVersion", o.minor_image_version, uint16_t(0));
    c.expect("MajorSubsystemVersion", o.major_subsystem_version, uint16_t(0));
    c.expect("MinorSubsystemVersion", o.minor_subsystem_version, uint16_t(0));
    c.expect("Win32VersionValue", o.win32_version_value, 0u);
    c.expect("CheckSum", o.checksum, 0u);
    c.expect("Subsystem", o.subsystem, PE_SUBSYSTEM_EFI_APPLICATION);
    c.expect("DllCharacteristics", o.dll_characteristics, PE_DLL_NX_COMPAT);
    c.expect("SizeOfStackReserve", o.size_of_stack_reserve, uint64_t(0));
    c.expect("SizeOfStackCommit", o.size_of_stack_commit, uint64_t(0));
    c.expect("SizeOfHeapReserve", o.size_of_heap_reserve, uint64_t(0));
    c.expect("SizeOfHeapCommit", o.size_of_heap_commit, uint64_t(0));
    c.expect("LoaderFlags", o.loader_flags, 0u);
    c.expect("NumberOfRvaAndSizes", o.rva_and_size_count, TOVAN_DATA_DIRECTORY_COUNT);
    for (const auto &d : o.directories)
        c.require(d.rva == 0 && d.size == 0, "a data directory is not empty (imports, relocations or a certificate)");

    // Section table.
    const char *names[4] = { ".setup", ".compat", ".text", ".data" };
    // Entry i here belongs to names[i]; the two arrays and the section table share one order,
    // which the named references after the loop rely on too.
    const uint32_t chars[4] = { PE_SECTION_DATA_READ_DISCARDABLE, PE_SECTION_DATA_READ_DISCARDABLE, PE_SECTION_CODE,
                                PE_SECTION_DATA_READ_WRITE };
    for (int i = 0; i < 4; i++) {
        const auto &s = pe.sections[i];
        // A PE section name fills up to eight bytes and has no terminator when it uses all of
        // them. The ninth zero byte makes it a C string that strcmp and the message can use.
        char name[9] = {};
        std::memcpy(name, s.name, 8);
        c.require(std::strcmp(name, names[i]) == 0, "section " + std::to_string(i) + " is \"" + name + "\", expected " + names[i]);
        // The temporary string lives until the end of the full expression, and expect copies the
        // label into its message, so passing c_str() is valid here. The label uses the expected
        // name, even when the name in the file is wrong.
        c.expect((std::string(names[i]) + " Characteristics").c_str(), s.characteristics, chars[i]);
        // Rule 5: every section's virtual address equals its file offset.
        c.expect((std::string(names[i]) + " PointerToRawData").c_str(), s.raw_pointer, s.virtual_address);
        c.require(s.relocation_count == 0 && s.relocations_pointer == 0 && s.line_number_count == 0 &&
                      s.line_numbers_pointer == 0,
                  std::string(names[i]) + " has relocation or line-number fields set");
    }
    const auto &setup_s = pe.sections[0], &compat_s = pe.sections[1], &text_s = pe.sections[2], &data_s = pe.sections[3];
    c.expect(".setup VirtualAddress", setup_s.virtual_address, TOVAN_SETUP_SECTION_OFFSET);
    c.expect(".setup VirtualSize", setup_s.virtual_size, TOVAN_SETUP_SECTION_SIZE);
    c.expect(".setup SizeOfRawData", setup_s.raw_size, TOVAN_SETUP_SECTION_SIZE);
    c.expect(".compat VirtualAddress", compat_s.virtual_address, TOVAN_COMPAT_OFFSET);
    c.expect(".compat VirtualSize", compat_s.virtual_size, TOVAN_COMPAT_SIZE);
    c.expect(".compat SizeOfRawData", compat_s.raw_size, TOVAN_COMPAT_SIZE);
    c.expect(".text VirtualAddress", text_s.virtual_address, uint32_t(pm_start));
    c.expect(".text SizeOfRawData", text_s.raw_size, text_s.virtual_size);
    // .text and .data must touch: with .text at 0x8000 and 0x5000 bytes long, .data has to start
    // at 0xd000. This lets the start of .data serve as the end of .text in in_text below.
    c.expect(".data VirtualAddress", data_s.virtual_address, text_s.virtual_address + text_s.virtual_size);
    c.require(data_s.virtual_address % PE_SECTION_ALIGNMENT == 0, ".data is not 4 KiB-aligned");
    // Memory beyond the raw bytes is filled with zeros by the loader, so .data may be larger in
    // memory than in the file, but not the reverse.
    c.require(data_s.raw_size <= data_s.virtual_size, ".data has more file bytes than memory");
    // The last section's raw data must end exactly at the end of the file, so both a truncated
    // file and appended bytes are reported.
    c.expect("file size", uint64_t(file.size()), uint64_t(data_s.raw_pointer) + data_s.raw_size);
    // Rule 5, the sizes.
    c.expect("SizeOfImage", o.size_of_image, data_s.virtual_address + data_s.virtual_size);
    // The headers are taken to run up to the first section, so this is the address of .setup, not
    // the length of the header structs.
    c.expect("SizeOfHeaders", o.size_of_headers, setup_s.virtual_address);
    c.expect("SizeOfCode", o.size_of_code, text_s.virtual_size);
    // Counts the memory size of .data, including its zero-filled tail, and leaves out .setup and
    // .compat although they also hold initialized data.
    c.expect("SizeOfInitializedData", o.size_of_initialized_data, data_s.virtual_size);
    // Rule 6 (what the file alone shows): both entries lie in .text.
    auto in_text = [&](uint64_t rva) { return rva >= text_s.virtual_address && rva < data_s.virtual_address; };
    // in_text accepts addresses from the start of .text up to, but not including, the start of
    // .data. It expects an address relative to the image; AddressOfEntryPoint already is one,
    // whereas the boot-header offsets tested later need start added first.
    c.require(in_text(o.address_of_entry_point), "AddressOfEntryPoint " + hex(o.address_of_entry_point) + " is not in .text");

    // Rule 7: the fill bytes.
    for (uint64_t i = TOVAN_HEADER_FILL_START; i < TOVAN_BOOT_HEADER_OFFSET; i++)
        if (file[i] != 0xff) {
            c.problems.push_back("fill byte at " + hex(i) + " is not 0xff");
            break;
        }

    // boot_header: fixed values.
    c.expect("setup_sector_count", h.setup_sector_count, TOVAN_SETUP_SECTOR_COUNT);
    c.expect("root_readonly_flag", h.root_readonly_flag, BOOT_ROOT_READONLY);
    c.expect("legacy_ram_size", h.legacy_ram_size, uint16_t(0));
    c.expect("video_mode_request", h.video_mode_request, BOOT_VIDEO_MODE_NORMAL);
    c.expect("root_device", h.root_device, uint16_t(0));
    c.expect("boot_signature", h.boot_signature, BOOT_SIGNATURE);
    c.expect("setup_jump", h.setup_jump, BOOT_SETUP_JUMP);
    // The magic is four characters in the file with no terminator, so it is compared by length and
    // not as a string.
    c.require(std::memcmp(h.header_magic, BOOT_HEADER_MAGIC, 4) == 0, "header_magic is not \"HdrS\"");
    c.expect("protocol_version", h.protocol_version, BOOT_PROTOCOL_VERSION);
    c.expect("real_mode_hook", h.real_mode_hook, 0u);
    c.expect("legacy_system_segment", h.legacy_system_segment, BOOT_LEGACY_SYSTEM_SEGMENT);
    // Under the boot protocol the loader fills in its own id and the initrd and command-line
    // addresses at load time, so the file must carry zeros there.
    c.expect("loader_id", h.loader_id, uint8_t(0));
    c.expect("boot_flags_byte", h.boot_flags_byte, BOOT_FLAG_LOADED_HIGH);
    c.expect("setup_move_limit", h.setup_move_limit, BOOT_SETUP_MOVE_LIMIT);
    c.expect("protected_mode_entry", h.protected_mode_entry, BOOT_PROTECTED_MODE_ENTRY);
    c.expect("initrd_address", h.initrd_address, 0u);
    c.expect("initrd_size", h.initrd_size, 0u);
    c.expect("legacy_bootsector_hook", h.legacy_bootsector_hook, 0u);
    c.expect("setup_heap_end", h.setup_heap_end, BOOT_SETUP_HEAP_END);
    c.expect("loader_version_ext", h.loader_version_ext, uint8_t(0));
    c.expect("loader_type_ext", h.loader_type_ext, uint8_t(0));
    c.expect("command_line_address", h.command_line_address, 0u);
    c.expect("initrd_address_limit", h.initrd_address_limit, BOOT_INITRD_ADDRESS_LIMIT);
    c.expect("load_alignment", h.load_alignment, BOOT_LOAD_ALIGNMENT);
    c.expect("relocatable_flag", h.relocatable_flag, BOOT_RELOCATABLE);
    c.expect("minimum_alignment_log2", h.minimum_alignment_log2, BOOT_MINIMUM_ALIGNMENT_LOG2);
    c.expect("extended_load_flags", h.extended_load_flags, BOOT_EXTENDED_LOAD_FLAGS);
    c.expect("command_line_limit", h.command_line_limit, BOOT_COMMAND_LINE_LIMIT);
    c.expect("platform_subtype", h.platform_subtype, 0u);
    c.expect("platform_subtype_data", h.platform_subtype_data, uint64_t(0));
    c.expect("extra_data", h.extra_data, uint64_t(0));
    c.expect("preferred_address", h.preferred_address, BOOT_PREFERRED_ADDRESS);

    // Rule 1.
    const uint64_t start = (uint64_t(h.setup_sector_count) + 1) * TOVAN_SECTOR_SIZE;
    // The sector count leaves out the boot sector, hence the added one in start. From here on
    // start comes from the header itself, so a wrong count shows up here and also shifts the later
    // lookups.
    c.expect("protected-mode start", start, pm_start);
    // The file length was already compared with the PE section table; this compares it with the
    // boot header, which counts the protected-mode part in 16-byte paragraphs. Both descriptions
    // must agree on the same end.
    c.expect("file size", uint64_t(file.size()), start + uint64_t(h.protected_mode_paragraphs) * 16);
    // Rule 3: the header length byte, the offsets inside their regions.
    c.expect("header length byte at 0x201", uint32_t(file[0x201]), TOVAN_BOOT_HEADER_END - 0x202);
    // Becomes zero instead of wrapping to a huge number when the sector count puts start at or
    // past the end of the file.
    const uint64_t pm_size = file.size() > start ? file.size() - start : 0;
    // The stored offset is biased, so the bias is added back to get a file offset. The text must
    // begin after the boot header and before the protected-mode part.
    uint64_t banner = uint64_t(h.version_string_offset) + TOVAN_VERSION_STRING_BIAS;
    bool banner_ok = banner >= TOVAN_BOOT_HEADER_END && banner < start;
    if (banner_ok) {
        banner_ok = false;
        for (uint64_t i = banner; i < start; i++)
            if (file[i] == 0) {
                // The first NUL ends the search. Finding it at the very first position means an
                // empty banner, which is rejected; finding none before start leaves banner_ok
                // false.
                banner_ok = i > banner;
                break;
            }
    }
    c.require(banner_ok, "version_string_offset does not lead to a NUL-terminated banner in the setup sectors");
    c.require(h.handover_entry_offset + TOVAN_HANDOVER64_DISTANCE + 5 <= pm_size &&
                  in_text(start + h.handover_entry_offset),
              "handover_entry_offset lies outside .text");
    // Rule 2 (from the file): the 64-bit handover entry is a five-byte relative jump.
    if (h.handover_entry_offset + TOVAN_HANDOVER64_DISTANCE + 5 <= pm_size) {
        // The extra five bytes in the range test cover the opcode and its four-byte displacement,
        // both of which are read below.
        uint64_t j = start + h.handover_entry_offset + TOVAN_HANDOVER64_DISTANCE;
        c.require(file[j] == 0xe9, "the 64-bit handover entry at " + hex(j) + " is not a relative jump");
        int32_t rel = int32_t(get32(file, j + 1));
        // A relative jump counts from the instruction after it, hence the added five, and the
        // displacement is signed. With j at 0x10400 and rel at -0x200 the target is 0x10205.
        c.require(in_text(uint64_t(int64_t(j) + 5 + rel)), "the 64-bit handover entry jumps outside .text");
    }

    // image_info_record.
    if (h.info_record_offset + sizeof(image_info_record) <= pm_size) {
        image_info_record r;
        std::memcpy(&r, file.data() + start + h.info_record_offset, sizeof r);
        c.require(std::memcmp(r.magic, IMAGE_INFO_MAGIC, 4) == 0, "image_info_record does not begin with \"KToP\"");
        // Both sizes must equal the struct, so the record has no variable-length data behind its
        // fixed part.
        c.expect("image_info_record header size", r.header_size, uint32_t(sizeof r));
        c.expect("image_info_record total size", r.total_size, uint32_t(sizeof r));
        c.expect("extra_data_type_limit", r.extra_data_type_limit, IMAGE_INFO_EXTRA_DATA_TYPE_LIMIT);
        c.require(in_text(start + h.info_record_offset), "image_info_record lies outside .text");
    } else {
        c.problems.push_back("info_record_offset lies outside the protected-mode part");
    }

    // .compat: one IA-32 record, then the end byte.
    compat_entry ce;
    // The entry field is already relative to the image, so in_text takes it without adding start.
    std::memcpy(&ce, file.data() + TOVAN_COMPAT_OFFSET, sizeof ce);
    c.expect(".compat type", ce.type, COMPAT_TYPE_ENTRY);
    c.expect(".compat size", ce.size, uint8_t(sizeof(compat_entry)));
    c.expect(".compat machine", ce.machine, PE_MACHINE_IA32);
    c.require(in_text(ce.entry), ".compat entry " + hex(ce.entry) + " is not in .text");
    // The end byte must directly follow the record, because a reader of this list steps forward by
    // each record's size and expects the next type byte there.
    c.expect(".compat end byte", file[TOVAN_COMPAT_OFFSET + sizeof ce], COMPAT_TYPE_END);

    // Rule 4: the payload.
    if (uint64_t(h.compressed_payload_offset) + h.compressed_payload_length <= pm_size &&
        h.compressed_payload_length >= PAYLOAD_TRAILER_SIZE) {
        // The copy holds exactly the declared range, trailer included. The sum in the condition is
        // made in 64 bits, so a large offset and length cannot wrap round and pass.
        std::vector<uint8_t> payload(file.begin() + long(start + h.compressed_payload_offset),
                                     file.begin() + long(start + h.compressed_payload_offset + h.compressed_payload_length));
        std::string err;
        if (!verify_payload(payload, nullptr, &err))
            c.problems.push_back("compressed payload: " + err);
        // The last byte is tested, not the end: a payload that finishes exactly where .data starts
        // is still wholly inside .text.
        c.require(in_text(start + h.compressed_payload_offset + h.compressed_payload_length - 1),
                  "the compressed payload runs past .text");
    } else {
        c.problems.push_back("the compressed payload lies outside the protected-mode part");
    }
    // size_of_image counts from the start of the file, but the setup sectors are not part of this
    // region, so start is subtracted to get the extent of the protected-mode part in memory.
    c.require(h.boot_memory_size > o.size_of_image - start, "boot_memory_size does not exceed the image extent");
    c.require(h.boot_memory_size % 0x1000 == 0, "boot_memory_size is not a multiple of 4 KiB");

    // With the link's symbols: the exact places of the entries and records (rules 2, 3, 6).
    if (pm) {
        // Reports a missing symbol and returns -1, letting the remaining comparisons run. A direct
        // comparison with that -1 adds a second message, while code that uses the value as an
        // offset tests for a negative result first.
        auto sym = [&](const char *n) -> int64_t {
            auto v = pm->symbol_value(n);
            if (!v) {
                c.problems.push_back(std::string("the link has no symbol ") + n);
                return -1;
            }
            return int64_t(*v);
        };
        c.expect("entry32", sym("entry32"), int64_t(TOVAN_ENTRY32_OFFSET));
        c.expect("entry64", sym("entry64"), int64_t(TOVAN_ENTRY64_OFFSET));
        // Symbol values and boot-header offsets both count from the start of the protected-mode
        // part, so they compare directly. The two PE entry addresses below need start added to the
        // symbol.
        c.expect("handover_entry_offset", int64_t(h.handover_entry_offset), sym("handover_entry_32"));
        c.expect("64-bit handover entry", int64_t(h.handover_entry_offset + TOVAN_HANDOVER64_DISTANCE),
                 sym("handover_entry_64_jump"));
        c.expect("info_record_offset", int64_t(h.info_record_offset), sym("image_info"));
        c.expect("compressed_payload_offset", int64_t(h.compressed_payload_offset), sym("compressed_kernel_payload"));
        c.expect("AddressOfEntryPoint", int64_t(o.address_of_entry_point), int64_t(start) + sym("image_entry_64"));
        c.expect(".compat entry", int64_t(ce.entry), int64_t(start) + sym("image_entry_32"));
        // In-place unpacking on the boot-protocol path: the output starts at the bottom of the
        // boot memory region, the copy's payload ends at extent - payload end below its top. The
        // output must stay behind the unread input by the decoder's bound (frame header,
        // checksum, 3 bytes per 128 KiB block and one block), and the kernel proper's memory must
        // end below the copy's code.
        int64_t km = sym("kernel_memory_size"), lo_sym = sym("payload_output_length");
        // The region's top minus extent is where the copy begins, and adding payload_end gives
        // input_end, the place where the compressed input stops. The guard requires
        // boot_memory_size to exceed extent, so that subtraction cannot wrap.
        const uint64_t extent = o.size_of_image - start;
        const uint64_t payload_end = uint64_t(h.compressed_payload_offset) + h.compressed_payload_length;
        if (km >= 0 && lo_sym >= 0 && uint64_t(km) + 8 <= pm_size && uint64_t(lo_sym) + 4 <= pm_size &&
            h.boot_memory_size > extent) {
            const uint64_t out = get32(file, start + uint64_t(lo_sym));
            const uint64_t kmem = get64(file, start + uint64_t(km));
            const uint64_t input_end = uint64_t(h.boot_memory_size) - extent + payload_end;
            const uint64_t block = 128 * 1024;
            // For 1 MiB of output there are eight blocks, so the margin is 18 + 4 + 24 + 131072 =
            // 131118 bytes, or 0x2002e. The division rounds up because a partial last block has a
            // header as well.
            const uint64_t margin_needed = 18 + 4 + 3 * ((out + block - 1) / block) + block;
            c.require(input_end >= out + margin_needed,
                      "boot_memory_size leaves the decompressed data " + hex(input_end > out ? input_end - out : 0) +
                          " bytes behind the input's end, less than the " + hex(margin_needed) + " in-place unpacking needs");
            // Rounds the larger of the two sizes up to 2 MiB: 0x2345678 becomes 0x2400000. The
            // kernel's memory can exceed its decompressed data, so both have to be considered.
            const uint64_t needed = (std::max(out, kmem) + 0x1fffff) & ~uint64_t(0x1fffff);
            c.require(needed <= input_end, "the kernel proper's memory (" + hex(needed) +
                                               ") reaches into the copy's code in the boot memory region");
        }
        int64_t li = sym("payload_input_length"), lo = sym("payload_output_length");
        if (li >= 0 && lo >= 0 && uint64_t(lo) + 4 <= pm_size && uint64_t(li) + 4 <= pm_size) {
            // The link holds its own copies of both lengths. The input length must match the boot
            // header, and the output length must match the last four bytes of the payload.
            c.expect("payload_input_length", get32(file, start + uint64_t(li)), h.compressed_payload_length);
            c.expect("payload_output_length",
                     get32(file, start + uint64_t(lo)),
                     get32(file, start + h.compressed_payload_offset + h.compressed_payload_length - 4));
        }
        // The messages are moved out of the temporary vector, which range-for keeps alive until
        // the loop ends.
        for (auto &p : precopy_state_problems(*pm))
            c.problems.push_back(std::move(p));
    }
    return c.problems;
}

}  // namespace tovan
