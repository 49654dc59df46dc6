// The check of the state kept across the self-copy, on a small image of the same shape (32-bit and
// 64-bit entries, code reached by calls, tail jumps, a falling-through label and a taken gate
// address, a continuation in the copy): each variable written before the copy is reported once it
// lies in zero-initialised data, and nothing else is; the image's base (in 32-bit code found by a
// call and a pop, in 64-bit code by a RIP-relative LEA) is followed through register copies, the
// stack, added immediates, a function's arguments and an index of known value, and in 32-bit code a
// store through a register the check loses track of (base or index) is reported.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "elf64.h"
#include "precopy-check.h"

using namespace tovan;

namespace {

// Each variable's section comes from the command line (default: initialised data).
const char *const kImage = R"(
#define SECTION(name) .section name,"aw"
#ifndef FLAG32
#define FLAG32 .data
#endif
#ifndef STATE64
#define STATE64 .data
#endif
#ifndef TAIL_STATE
#define TAIL_STATE .data
#endif
#ifndef FALL_STATE
#define FALL_STATE .data
#endif
#ifndef COUNTER
#define COUNTER .data
#endif
#ifndef COUNTDOWN
#define COUNTDOWN .data
#endif
#ifndef READ_ONLY
#define READ_ONLY .data
#endif
#ifndef AFTER
#define AFTER .data
#endif
#ifndef SCRATCH
#define SCRATCH .data
#endif
#ifndef COPIED
#define COPIED .data
#endif
#ifndef POPPED
#define POPPED .data
#endif
#ifndef HANDED
#define HANDED .data
#endif
#ifndef STORED64
#define STORED64 .data
#endif
#ifndef ADDED64
#define ADDED64 .data
#endif
#ifndef STRUNG64
#define STRUNG64 .data
#endif
#ifndef UNFOLLOWED
#define UNFOLLOWED
#endif
#ifndef LOST64
#define LOST64
#endif

    .section .head.text,"ax",@progbits
    .code32
    .globl entry32
entry32:
    call 1f
1:  popl %ebp
    subl $(1b - entry32), %ebp
    movl $1, (flag32 - entry32)(%ebp)
    movl %ebp, %ebx
    movl $1, (copied - entry32)(%ebx)
    pushl %ebx
    popl %edi
    movl $2, (popped - entry32)(%edi)
    leal (handed - entry32)(%ebp), %eax
    pushl %eax
    call store_through_argument
    addl $4, %esp
    movl $3, 8(%esi)
    movl $4, 4(%esp)
    UNFOLLOWED
    leal boot_stack_top(%ebp), %esp
    leal (entry64 - entry32)(%ebp), %eax
    pushl $0x10
    pushl %eax
    lret
store_through_argument:
    movl 4(%esp), %edx
    movl $1, (%edx)
    ret
    .code64
    .globl entry64
entry64:
    call setup64
    leaq handler(%rip), %rax
    movq %rax, gate(%rip)
    cmpq $0, read_only(%rip)
    movq read_only(%rip), %rax
    leaq entry32(%rip), %r12
    call falls
    movq %r12, %rcx
    movq $0, (stored64 - entry32)(%rcx)
    leaq entry32(%rip), %rbx
    addq $(added64 - entry32 + 8), %rbx
    pushq %rbx
    popq %r9
    movl $1, -8(%r9)
    leaq (strung64 - entry32)(%r12), %rdi
    stosq
    LOST64
    leaq relocated_continue(%rip), %rax
    jmp *%rax

    .text
setup64:
    movq $5, state64(%rip)
    movb $1, scratch(%rip)
    call falls
    decl countdown(%rip)
    jmp tail_fn
    .p2align 4, 0x90
tail_fn:
    orl $1, tail_state(%rip)
    ret
falls:
    nop
next_fn:
    incq fall_state(%rip)
    ret
handler:
    lock incl counter(%rip)
    iretq
    .globl relocated_continue
relocated_continue:
    movq $0, after(%rip)
    ret

    .data
gate: .quad 0
    SECTION(FLAG32)
    .type flag32, @object
flag32: .long 0
    SECTION(STATE64)
    .type state64, @object
state64: .quad 0
    SECTION(TAIL_STATE)
    .type tail_state, @object
tail_state: .long 0
    SECTION(FALL_STATE)
    .type fall_state, @object
fall_state: .quad 0
    SECTION(COUNTER)
    .type counter, @object
counter: .long 0
    SECTION(COUNTDOWN)
    .type countdown, @object
countdown: .long 0
    SECTION(READ_ONLY)
    .type read_only, @object
read_only: .quad 0
    SECTION(AFTER)
    .type after, @object
after: .quad 0
    SECTION(SCRATCH)
    .type scratch, @object
scratch: .byte 0
    SECTION(COPIED)
    .type copied, @object
copied: .long 0
    SECTION(POPPED)
    .type popped, @object
popped: .long 0
    SECTION(HANDED)
    .type handed, @object
handed: .long 0
    SECTION(STORED64)
    .type stored64, @object
stored64: .quad 0
    SECTION(ADDED64)
    .type added64, @object
added64: .long 0
    SECTION(STRUNG64)
    .type strung64, @object
strung64: .quad 0
    .bss
    .type lost64, @object
lost64: .quad 0

    .section .bss.boot_stack,"aw",@nobits
    .skip 0x100
    .globl boot_stack_top
boot_stack_top:

    .section .pgtable,"aw",@nobits
    .skip 0x3000
)";

const char *const kScript = R"(
SECTIONS {
  . = 0;
  .head.text : { *(.head.text) }
  .text : { *(.text) }
  . = ALIGN(4096);
  .data : { *(.data) }
  .bss : {
    _image_bss_start = .;
    *(.bss.boot_stack)
    _precopy_scratch_start = .;
    *(.bss.precopy_scratch)
    _precopy_scratch_end = .;
    *(.bss)
    _image_bss_end = .;
  }
  .pgtable : ALIGN(4096) {
    _pgtable = .;
    *(.pgtable)
    _pgtable_end = .;
  }
}
)";

class PrecopyCheck : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tovan-precopy.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::ofstream(dir + "/image.S") << kImage;
        std::ofstream(dir + "/image.ld") << kScript;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // The problems the check finds in the image built with these definitions.
    std::vector<std::string> problems(const std::string &defines) {
        const std::string cmd = std::string(TOVAN_TEST_CLANG) + " --target=x86_64-unknown-none-elf " + defines + " -c " +
                                dir + "/image.S -o " + dir + "/image.o && " + TOVAN_TEST_LD_LLD + " -static -T " + dir +
                                "/image.ld -o " + dir + "/image.elf " + dir + "/image.o";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::string err;
        auto elf = elf_file::load(dir + "/image.elf", &err);
        EXPECT_TRUE(elf) << err;
        return elf ? precopy_state_problems(*elf) : std::vector<std::string>{"no image"};
    }

    std::string dir;
};

TEST_F(PrecopyCheck, ReportsEachVariableWrittenBeforeTheCopyInZeroInitialisedData) {
    // Everything in initialised data, the scratch in its region: sound.
    auto found = problems("-DSCRATCH=.bss.precopy_scratch");
    EXPECT_TRUE(found.empty()) << found.front();

    // All in zero-initialised data: each one written before the copy is named once, whichever way
    // the code that writes it is reached; what is only read, or written in the copy, is not.
    found = problems("-DFLAG32=.bss -DSTATE64=.bss -DTAIL_STATE=.bss -DFALL_STATE=.bss -DCOUNTER=.bss "
                     "-DCOUNTDOWN=.bss -DREAD_ONLY=.bss -DAFTER=.bss -DSCRATCH=.bss -DCOPIED=.bss -DPOPPED=.bss "
                     "-DHANDED=.bss -DSTORED64=.bss -DADDED64=.bss -DSTRUNG64=.bss");
    std::set<std::string> named;
    for (const auto &p : found) {
        EXPECT_NE(p.find("is written before the image copies itself (at "), std::string::npos) << p;
        EXPECT_NE(p.find("zero-initialised data"), std::string::npos) << p;
        named.insert(p.substr(0, p.find(' ')));
    }
    EXPECT_EQ(found.size(), named.size());
    const std::set<std::string> expected = {
        "flag32",      // 32-bit code, through the run address found by call and pop
        "state64",     // a called function
        "tail_state",  // reached by a tail jump
        "fall_state",  // reached by falling through a label
        "counter",     // reached through a gate address taken
        "countdown",   // written by DEC
        "scratch",     // outside the scratch region
        "copied",      // through a register copied from the base
        "popped",      // through a register the base was pushed from and popped into
        "handed",      // its address handed on the stack to a function that stores through it
        "stored64",    // 64-bit code, through a copy of a RIP-relative LEA kept across a call (R12)
        "added64",     // through that address plus an immediate, pushed and popped into R9
        "strung64",    // a string store through RDI, set by LEA from R12
    };
    EXPECT_EQ(named, expected);
    for (const auto &p : found) {
        if (p.rfind("flag32", 0) == 0)
            EXPECT_NE(p.find("(at entry32+"), std::string::npos) << p;
        if (p.find("64 is written") != std::string::npos && p.rfind("state64", 0) != 0)
            EXPECT_NE(p.find("(at entry64+"), std::string::npos) << p;
    }
}

// In 64-bit code an image address is lost where the register is written otherwise or a call may
// change it; a store through the register is then not reported (the image is sound).
TEST_F(PrecopyCheck, LosesA64BitImageAddressOnceTheRegisterChanges) {
    const char *const store = "movq $0, (lost64 - entry32)";
    const struct {
        const char *code;
        const char *reg;
    } cases[] = {
        {"leaq entry32(%rip), %rbx; movq 8(%rsi), %rbx", "%rbx"},  // a load from memory
        {"leaq entry32(%rip), %rcx; movq %r9, %rcx", "%rcx"},      // a copy of a register not followed
        {"leaq entry32(%rip), %r13; subq %rax, %r13", "%r13"},     // arithmetic with a register
        {"leaq entry32(%rip), %rdi; call falls", "%rdi"},          // registers a call may change
        {"leaq entry32(%rip), %r11; call falls", "%r11"},
        {"leaq entry32(%rip), %rax; pushq %rax; pushq %rsi; popq %rax; popq %rdx", "%rax"},
        // an index not followed: the sum is no longer the image's base
        {"leaq entry32(%rip), %rbx; movq 8(%rsi), %rcx; leaq (%rbx,%rcx,1), %rdx", "%rdx"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        const auto found = problems(std::string("'-DLOST64=") + c.code + "; " + store + "(" + c.reg + ")'");
        EXPECT_TRUE(found.empty()) << found.front();
    }
    // The same store through a register that keeps the address is reported.
    const auto found = problems(std::string("'-DLOST64=leaq entry32(%rip), %r11; ") + store + "(%r11)'");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].rfind("lost64 is written before the image copies itself (at entry64+", 0), 0u) << found[0];
}

// A store through a register whose value the check cannot follow, base or index, may go anywhere
// in the image: reported, where a store to the boot-parameter page or the stack (above), or one
// indexed into the page-table area, is not.
TEST_F(PrecopyCheck, ReportsAStoreThroughARegisterItCannotFollow) {
    const struct {
        const char *code;
        const char *reg;  // the register named, none when the code is sound
    } cases[] = {
        {"addl %eax, %ebx; movl $5, 4(%ebx)", "EBX"},
        {"negl %ebx; movl $5, 4(%ebx)", "EBX"},
        {"movl 4(%esi), %ebx; movl $5, 4(%ebx)", "EBX"},
        // The image's base plus an offset the check does not know: through LEA, and directly.
        {"movl 4(%esi), %ecx; leal (%ebp,%ecx,1), %edi; movl $1, (%edi)", "EDI"},
        {"movl 4(%esi), %ebx; movl %eax, (%ebp,%ebx,1)", "EBX"},
        // A table-building loop over the page-table area.
        {"leal (_pgtable - entry32)(%ebp), %edi; movl 4(%esi), %ecx; 8: movl %eax, 0x1000(%edi,%ecx,8); "
         "movl %edx, 0x1004(%edi,%ecx,8); decl %ecx; jnz 8b",
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        const auto found = problems(std::string("'-DUNFOLLOWED=") + c.code + "'");
        if (!c.reg) {
            EXPECT_TRUE(found.empty()) << found.front();
            continue;
        }
        EXPECT_EQ(found.size(), 1u);
        if (!found.empty())
            EXPECT_EQ(found[0].rfind(std::string("a store through ") + c.reg + " at entry32+", 0), 0u) << found[0];
    }
}

// An index whose value the code set is added in: the place it names is known.
TEST_F(PrecopyCheck, AddsAnIndexOfKnownValue) {
    const struct {
        const char *define;
        const char *at;
    } cases[] = {
        {"'-DUNFOLLOWED=movl $2, %ecx; leal (lost64 - entry32 - 8)(%ebp,%ecx,4), %edi; movl $1, (%edi)'",
         "(at entry32+"},
        {"'-DLOST64=leaq entry32(%rip), %rbx; movl $(lost64 - entry32), %ecx; movq $0, (%rbx,%rcx,1)'", "(at entry64+"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.define);
        const auto found = problems(c.define);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].rfind("lost64 is written before the image copies itself ", 0), 0u) << found[0];
        EXPECT_NE(found[0].find(c.at), std::string::npos) << found[0];
    }
}

TEST_F(PrecopyCheck, NeedsTheEntriesAndTheLayoutSymbols) {
    std::ofstream(dir + "/image.ld")
        << "SECTIONS { . = 0; .head.text : { *(.head.text) } .text : { *(.text) } .data : { *(.data) } .bss : { *(.bss*) } }";
    const auto found = problems("");
    ASSERT_FALSE(found.empty());
    EXPECT_NE(found[0].find("_image_bss_start"), std::string::npos) << found[0];
}

}  // namespace
