// The rule that keeps what tovan writes before it copies itself. The boot-protocol entries run in
// the image as loaded until they copy it to the top of its boot memory region; the copy takes the
// code and the initialised data only, and the continuation clears the copy's zero-initialised data.
// So anything that the code run before the copy writes into zero-initialised data is lost.
#pragma once

#include <string>
#include <vector>

#include "elf64.h"

namespace tovan {

// Decodes the code that runs before the copy (the 32- and 64-bit entries and everything they
// reach through direct calls and jumps or by taking a code address, up to `relocated_continue`)
// with the image's own instruction decoder, and reports every place in zero-initialised data that
// it writes or takes the address of, outside the boot stack and the region set apart for scratch
// that the copy need not keep (`_precopy_scratch_start` .. `_precopy_scratch_end`). It follows
// image addresses through the registers (R8-R15 included), register copies, the stack, added or
// subtracted immediates, an index of known value and LEA, into the functions called, and loses
// them where an index it does not know is added (but for one into a page-table area), something
// else writes the register or a call may change it: in 32-bit code the image's base found by a call
// and a pop, in 64-bit code what a RIP-relative LEA gives. In 32-bit code it also reports a store
// through a register whose value it cannot follow (base or index), unless it goes to the stack, the
// boot-parameter page or a page-table area; in 64-bit code, where compiled code passes pointers
// around, such a store is not reported. Empty: sound.
std::vector<std::string> precopy_state_problems(const elf_file &pm);

}  // namespace tovan
