#include "precopy-check.h"

#include <cxxabi.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "boot-string.h"
#include "insn-decoder.h"

// The one helper of the unpacking side that the decoder uses (weak: a program that links the
// unpacking side's own keeps that one).
__attribute__((weak)) void *mem_fill(void *dst, int byte, size_t n) { return std::memset(dst, byte, n); }

namespace tovan {

namespace {

constexpr uint64_t ELF_SHF_EXECINSTR = 0x4;
constexpr uint8_t ELF_STT_OBJECT = 1, ELF_STT_FUNC = 2, ELF_STT_SECTION = 3, ELF_STT_FILE = 4;

enum code_mode : int { MODE_32 = 0, MODE_64 = 1 };

std::string hex(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
    return buf;
}

std::string demangled(const std::string &name) {
    int status = 0;
    char *d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || !d)
        return name;
    std::string s = d;
    std::free(d);
    // Only the name: the parameter list adds nothing to a report.
    const size_t paren = s.find('(');
    return paren == std::string::npos || paren == 0 ? s : s.substr(0, paren);
}

struct code_section {
    uint64_t address, size;
    const uint8_t *bytes;
};

struct named_address {
    uint64_t address;
    bool typed;  // a function or object symbol, not a bare label
    std::string name;
};

struct image_facts {
    std::vector<code_section> code;
    std::vector<uint64_t> boundaries;      // symbol addresses inside code, sorted
    std::vector<named_address> names;      // every symbol, sorted by address
    uint64_t bss_start = 0, bss_end = 0, stack_top = 0, scratch_start = 0, scratch_end = 0;
    uint64_t entry32 = 0, entry64 = 0, copy_continuation = 0;

    const code_section *code_at(uint64_t a) const {
        for (const auto &c : code)
            if (a >= c.address && a - c.address < c.size)
                return &c;
        return nullptr;
    }
    // The end of the symbol's code that `a` lies in: the next symbol, or the section's end.
    uint64_t region_end(uint64_t a, const code_section &c) const {
        auto it = std::upper_bound(boundaries.begin(), boundaries.end(), a);
        const uint64_t section_end = c.address + c.size;
        return it != boundaries.end() && *it < section_end ? *it : section_end;
    }
    // The symbol that `a` lies in, preferring function and object symbols to bare labels.
    const named_address *symbol_at(uint64_t a) const {
        const named_address *best = nullptr;
        for (const auto &n : names) {
            if (n.address > a)
                break;
            if (!best || n.address > best->address || (n.address == best->address && n.typed && !best->typed))
                best = &n;
        }
        return best;
    }
    // "name+0x12" for an address.
    std::string describe(uint64_t a) const {
        const named_address *s = symbol_at(a);
        if (!s)
            return hex(a);
        return demangled(s->name) + (a == s->address ? "" : "+" + hex(a - s->address));
    }
};

bool has_prefix(const decoded_instruction &insn, uint8_t byte) {
    for (int i = 0; i < 4; i++)
        if (insn.prefixes.bytes[i] == byte)
            return true;
    return false;
}

uint32_t modrm_reg(const decoded_instruction &insn) { return (insn.modrm.value >> 3) & 7; }

// Whether an instruction that names a place in memory may write it, or hands its address on (LEA):
// only the forms known to read alone count as reads.
bool may_write_memory(const decoded_instruction &insn) {
    if (insn.vex.got && insn.vex.count)
        return true;
    const uint8_t *op = insn.opcode.bytes;
    const uint32_t reg = modrm_reg(insn);
    if (insn.opcode.count == 1) {
        const uint8_t b = op[0];
        // The ALU block: the r/m operand is the destination in the first two forms of each
        // operation, never for CMP.
        if (b < 0x40 && (b & 7) <= 3)
            return (b & 2) == 0 && (b & 0x38) != 0x38;
        switch (b) {
        case 0x63: return !insn.long_mode;  // MOVSXD reads; in 32-bit code it is ARPL
        case 0x69: case 0x6b:               // IMUL r, r/m, imm
        case 0x84: case 0x85:               // TEST
        case 0x8a: case 0x8b:               // MOV r, r/m
        case 0x8e:                          // MOV sreg, r/m
        case 0xa0: case 0xa1:               // MOV AL/EAX, moffs
            return false;
        case 0x80: case 0x81: case 0x82: case 0x83: return reg != 7;  // CMP reads
        case 0xf6: case 0xf7: return reg == 2 || reg == 3;            // NOT, NEG
        case 0xfe: case 0xff: return reg <= 1;                         // INC, DEC
        default: return true;
        }
    }
    if (insn.opcode.count != 2 || op[0] != 0x0f)
        return true;
    const uint8_t b = op[1];
    if (b >= 0x40 && b <= 0x4f)  // CMOVcc
        return false;
    if (b >= 0x50 && b <= 0x7d)  // SSE arithmetic and loads into a register, but for VMREAD
        return b == 0x78;
    if (b >= 0xd0 && b != 0xd6 && b != 0xe7)  // SSE2 arithmetic, but for the two stores
        return false;
    switch (b) {
    case 0x00: return reg <= 1;                          // SLDT, STR
    case 0x01: return reg == 0 || reg == 1 || reg == 4;  // SGDT, SIDT, SMSW
    case 0x0d: case 0x18: case 0x19: case 0x1a: case 0x1b: case 0x1c: case 0x1d: case 0x1e: case 0x1f:
    case 0x10: case 0x12: case 0x14: case 0x15: case 0x16:
    case 0x28: case 0x2a: case 0x2c: case 0x2d: case 0x2e: case 0x2f:
    case 0xa3: case 0xaf: case 0xb6: case 0xb7: case 0xb8: case 0xbc: case 0xbd: case 0xbe: case 0xbf:
    case 0xc2: case 0xc4: case 0xc6:
        return false;
    case 0x7e: return !has_prefix(insn, 0xf3);  // MOVD/MOVQ to memory; F3: MOVQ from memory
    case 0xae: return reg != 1 && reg != 2 && reg != 5;  // FXRSTOR, LDMXCSR, XRSTOR read
    case 0xba: return reg != 4;                            // BT reads
    default: return true;
    }
}

struct walker {
    const image_facts &f;
    std::set<uint64_t> seen;
    std::deque<std::pair<uint64_t, int>> queue;
    std::set<uint64_t> reported;  // by symbol
    std::vector<std::string> problems;

    explicit walker(const image_facts &facts) : f(facts) {}

    void reach(uint64_t a, int mode) {
        if (a == f.copy_continuation || !f.code_at(a))
            return;
        if (seen.insert(a).second)
            queue.push_back({a, mode});
    }

    void note_reference(uint64_t target, const decoded_instruction &insn, uint64_t pc, int mode, uint64_t start,
                        uint64_t end) {
        if (f.code_at(target)) {
            if (target < start || target >= end)
                reach(target, mode);  // a code address taken: it may be called
            return;
        }
        if (target < f.bss_start || target >= f.bss_end || !may_write_memory(insn))
            return;
        if (target < f.stack_top || (target >= f.scratch_start && target < f.scratch_end))
            return;
        // The stack pointer set to the top of the boot stack.
        const bool stack_pointer_load = insn.opcode.count == 1 && insn.opcode.bytes[0] == 0x8d && modrm_reg(insn) == 4 &&
                                        !(insn.rex.value & 0x4);
        if (target == f.stack_top && stack_pointer_load)
            return;
        const named_address *s = f.symbol_at(target);
        if (!reported.insert(s ? s->address : target).second)
            return;
        problems.push_back(f.describe(target) + " is written before the image copies itself (at " + f.describe(pc) +
                           ") but lies in zero-initialised data, which the copy does not keep: put it in "
                           "initialised data (.data.precopy), or, when the copy need not keep it, in "
                           "the scratch region (.bss.precopy_scratch)");
    }

    void walk(uint64_t start, int mode) {
        const code_section &c = *f.code_at(start);
        const uint64_t end = f.region_end(start, c);
        // 32-bit code finds its run address with a call to the next instruction and a pop: the
        // registers that hold a known link address.
        std::map<uint32_t, uint64_t> known;
        uint64_t pending_pop = 0;
        uint64_t pc = start;
        bool ends_in_transfer = false;
        while (pc < end) {
            decoded_instruction insn;
            const uint64_t available = c.address + c.size - pc;
            if (x86_decode_all(&insn, c.bytes + (pc - c.address), uint32_t(std::min<uint64_t>(available, X86_MAX_INSN_LENGTH)),
                               mode) != 0 ||
                !insn.length) {
                problems.push_back("cannot decode the code run before the copy at " + f.describe(pc) + " (" + hex(pc) + ")");
                return;
            }
            const uint64_t next = pc + insn.length;
            const uint8_t *op = insn.opcode.bytes;
            const uint8_t first = op[0];
            const bool one = insn.opcode.count == 1;
            const uint64_t width_mask = mode == MODE_64 ? ~uint64_t(0) : 0xffffffffu;

            // Branches: a target outside this symbol's code is reached too.
            const bool relative = (one && (first == 0xe8 || first == 0xe9 || first == 0xeb || (first >= 0x70 && first <= 0x7f) ||
                                           (first >= 0xe0 && first <= 0xe3))) ||
                                  (insn.opcode.count == 2 && first == 0x0f && op[1] >= 0x80 && op[1] <= 0x8f);
            if (relative) {
                const uint64_t target = (next + uint64_t(int64_t(insn.immediate1.signed_value))) & width_mask;
                if (target < start || target >= end)
                    reach(target, mode);
            }
            if (mode == MODE_32 && one && first == 0xe8 && insn.immediate1.signed_value == 0)
                pending_pop = next;
            else if (mode == MODE_32 && one && first >= 0x58 && first <= 0x5f && pending_pop)
                known[first - 0x58] = pending_pop, pending_pop = 0;
            else
                pending_pop = 0;

            // The place in memory the instruction names, when it is known.
            const uint32_t modrm = insn.modrm.value & 0xff;
            const uint32_t mod = modrm >> 6, rm = modrm & 7;
            std::optional<uint64_t> place;
            if (insn.modrm.count && mod != 3) {
                const int64_t disp = insn.displacement.count ? int64_t(insn.displacement.signed_value) : 0;
                if (mode == MODE_64) {
                    if (mod == 0 && rm == 5)
                        place = next + uint64_t(disp);
                } else if (insn.address_size == 4) {
                    uint32_t base = rm;
                    bool no_base = mod == 0 && rm == 5, indexed = false;
                    if (rm == 4) {
                        const uint32_t sib = insn.sib.value & 0xff;
                        base = sib & 7;
                        indexed = ((sib >> 3) & 7) != 4;
                        no_base = mod == 0 && base == 5;
                    }
                    if (!indexed && no_base)
                        place = uint64_t(disp) & 0xffffffffu;
                    else if (!indexed && known.count(base))
                        place = (known[base] + uint64_t(disp)) & 0xffffffffu;
                }
            } else if (one && first >= 0xa0 && first <= 0xa3 && insn.address_size != 2) {
                place = uint64_t(insn.immediate1.value) |
                        (insn.address_size == 8 ? uint64_t(insn.immediate2.value) << 32 : 0);
            }
            if (place)
                note_reference(*place, insn, pc, mode, start, end);

            if (mode == MODE_32 && one) {
                const uint32_t reg = modrm_reg(insn);
                if (first == 0x8d && insn.modrm.count) {  // LEA: the register now holds that place
                    if (place)
                        known[reg] = *place;
                    else
                        known.erase(reg);
                } else if (first == 0x8b && insn.modrm.count) {
                    known.erase(reg);
                } else if (first >= 0xb8 && first <= 0xbf) {
                    known.erase(first - 0xb8);
                } else if ((first == 0x81 || first == 0x83) && mod == 3 && (reg == 0 || reg == 5) && known.count(rm)) {
                    const uint64_t imm = uint64_t(int64_t(insn.immediate1.signed_value));
                    known[rm] = (reg == 0 ? known[rm] + imm : known[rm] - imm) & 0xffffffffu;
                }
            }

            // Whether execution can go on past this instruction. A call that ends a symbol's code
            // is one that does not return; the padding after the last instruction (NOPs, INT3)
            // does not count.
            const bool padding = (one && (first == 0x90 || first == 0xcc)) ||
                                 (insn.opcode.count == 2 && first == 0x0f && op[1] == 0x1f);
            if (!padding)
                ends_in_transfer =
                (one && (first == 0xc3 || first == 0xc2 || first == 0xcb || first == 0xca || first == 0xcf ||
                         first == 0xe9 || first == 0xeb || first == 0xe8)) ||
                (one && first == 0xff && insn.modrm.count && modrm_reg(insn) >= 2 && modrm_reg(insn) <= 5) ||
                (insn.opcode.count == 2 && first == 0x0f && op[1] == 0x0b);
            pc = next;
        }
        if (!ends_in_transfer)
            reach(end, mode);  // falls through into the next symbol's code
    }
};

}  // namespace

std::vector<std::string> precopy_state_problems(const elf_file &pm) {
    image_facts f;
    for (const auto &s : pm.sections())
        if ((s.flags & ELF_SHF_EXECINSTR) && (s.flags & ELF_SHF_ALLOC) && s.type == ELF_SHT_PROGBITS && s.size)
            f.code.push_back({s.addr, s.size, pm.bytes().data() + s.offset});
    for (const auto &sym : pm.symbols()) {
        const uint8_t type = sym.info & 0xf;
        if (sym.shndx == ELF_SHN_UNDEF || sym.shndx == ELF_SHN_ABS || type == ELF_STT_SECTION || type == ELF_STT_FILE ||
            sym.name.empty())
            continue;
        f.names.push_back({sym.value, type == ELF_STT_OBJECT || type == ELF_STT_FUNC, sym.name});
        if (f.code_at(sym.value))
            f.boundaries.push_back(sym.value);
    }
    std::sort(f.names.begin(), f.names.end(), [](const named_address &a, const named_address &b) { return a.address < b.address; });
    std::sort(f.boundaries.begin(), f.boundaries.end());
    f.boundaries.erase(std::unique(f.boundaries.begin(), f.boundaries.end()), f.boundaries.end());

    std::vector<std::string> problems;
    auto need = [&](const char *name, uint64_t *out) {
        auto v = pm.symbol_value(name);
        if (!v)
            problems.push_back(std::string("the protected-mode part has no symbol ") + name +
                               " (needed to check the state kept across the self-copy)");
        else
            *out = *v;
    };
    need("entry32", &f.entry32);
    need("entry64", &f.entry64);
    need("relocated_continue", &f.copy_continuation);
    need("_image_bss_start", &f.bss_start);
    need("_image_bss_end", &f.bss_end);
    need("boot_stack_top", &f.stack_top);
    if (!problems.empty())
        return problems;
    auto scratch_start = pm.symbol_value("_precopy_scratch_start"), scratch_end = pm.symbol_value("_precopy_scratch_end");
    if (scratch_start && scratch_end) {
        f.scratch_start = *scratch_start;
        f.scratch_end = *scratch_end;
    }
    if (!f.code_at(f.entry32) || !f.code_at(f.entry64))
        return {"the entries entry32 and entry64 do not lie in code"};

    x86_decoder_tables_setup();
    walker w(f);
    // Both entries are known with their modes before anything else can reach them.
    w.seen = {f.entry32, f.entry64};
    w.queue = {{f.entry32, MODE_32}, {f.entry64, MODE_64}};
    while (!w.queue.empty()) {
        const auto [a, mode] = w.queue.front();
        w.queue.pop_front();
        w.walk(a, mode);
    }
    return w.problems;
}

}  // namespace tovan
