// Fuzzes the assembler's PE reader and writer with arbitrary input images: whatever it
// accepts, the output must read back with the new section in place.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pe-writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20))
        return 0;
    std::vector<uint8_t> image(data, data + size);
    assemble::pe_info before;
    std::string error;
    if (!assemble::parse_pe(image, &before, &error))
        return 0;
    const std::vector<assemble::new_section> add = {{".cmdline", std::vector<uint8_t>(13, 'c')},
                                                   {".profile", std::vector<uint8_t>(1, 'p')}};
    if (!assemble::append_sections(image, add, &error)) {
        if (image != std::vector<uint8_t>(data, data + size))
            abort();  // a refusal must leave the input untouched
        return 0;
    }
    assemble::pe_info after;
    if (!assemble::parse_pe(image, &after, &error))
        abort();
    if (after.sections.size() != before.sections.size() + 2)
        abort();
    for (size_t i = 0; i < 2; i++) {
        const assemble::section_info &s = after.sections[before.sections.size() + i];
        if (s.name != add[i].name || s.virtual_size != add[i].data.size() ||
            s.virtual_address % after.section_alignment != 0 || s.raw_pointer % after.file_alignment != 0 ||
            std::memcmp(&image[s.raw_pointer], add[i].data.data(), add[i].data.size()) != 0)
            abort();
    }
    if (after.size_of_image % after.section_alignment != 0 ||
        after.checksum != assemble::pe_checksum(image, after.optional_offset + 64))
        abort();
    return 0;
}
