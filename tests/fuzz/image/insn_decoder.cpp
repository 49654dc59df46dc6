// The instruction decoder over 0-15 byte inputs in both modes: it never reads outside the buffer
// (the sanitizer sees to that), and a successful decode accounts for every byte it took.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz-support.h"
#include "insn-decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (x86_decoder_tables_setup(), true);
    (void)ready;
    if (size > X86_MAX_INSN_LENGTH)
        size = X86_MAX_INSN_LENGTH;
    // An exact-size copy, so that a read past the end is caught.
    std::vector<uint8_t> bytes(data, data + size);
    for (int mode = 0; mode < 2; mode++) {
        decoded_instruction insn;
        const int r = x86_decode_all(&insn, bytes.data(), (uint32_t)size, mode);
        CHECK(r == 0 || r == X86_EINVAL || r == X86_ENODATA);
        CHECK(insn.cursor >= insn.buffer_start && insn.cursor <= insn.buffer_end);
        if (r == 0) {
            const uint32_t parts = (uint32_t)insn.skip_prefix_length + insn.prefixes.count + insn.rex.count +
                                   insn.vex.count + insn.opcode.count + insn.modrm.count + insn.sib.count +
                                   insn.displacement.count + insn.immediate1.count + insn.immediate2.count;
            CHECK(insn.length == parts);
            CHECK(insn.length >= 1 && insn.length <= size);
            CHECK(insn.operand_size == 2 || insn.operand_size == 4 || insn.operand_size == 8);
            CHECK(insn.address_size == (mode ? 8 : 4) || insn.address_size == (mode ? 4 : 2));
            // Decoding only the bytes taken gives the same instruction.
            decoded_instruction again;
            CHECK(x86_decode_all(&again, bytes.data(), insn.length, mode) == 0 && again.length == insn.length);
        }
        (void)x86_has_rep_prefix(&insn);
        (void)x86_is_rip_relative(&insn);
    }
    return 0;
}
