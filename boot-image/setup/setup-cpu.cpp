// The setup program's processor check and its way into protected mode.
#include "setup.h"

// Decides whether the processor can run a 64-bit kernel, and later takes the machine into
// protected mode. cpu_requirement_check prints what cpu_capability_check finds; that one fills
// setup_cpu from CPUID, compares it with the required words and may switch features on through
// model-specific registers. enter_protected_mode comes last, after the BIOS work, because it turns
// interrupts off, opens the A20 gate, masks the interrupt controllers and jumps.
setup_cpu_state setup_cpu;

static constexpr uint32_t REQUIRED_WORD0 = 0x0700a169;  // fpu pse msr pae cx8 pge cmov fxsr sse sse2
static constexpr uint32_t REQUIRED_WORD1 = 0x20000000;  // lm
static constexpr uint32_t FEATURE_CX8 = 1u << 8, FEATURE_SSE = 1u << 25, FEATURE_SSE2 = 1u << 26;
static constexpr int LEVEL_64 = 64;

// Entries are sorted by word, then by bit, because cpu_requirement_check walks the table once and
// forwards; an entry out of order would lose its name in the message.
struct feature_name {
    uint8_t word, bit;
    char name[6];
};
static const feature_name feature_names[] = {
    { 0, 0, "fpu" }, { 0, 3, "pse" }, { 0, 5, "msr" },  { 0, 6, "pae" },  { 0, 8, "cx8" },
    { 0, 13, "pge" }, { 0, 15, "cmov" }, { 0, 24, "fxsr" }, { 0, 25, "sse" }, { 0, 26, "sse2" },
    { 1, 29, "lm" }, { 3, 20, "nopl" }, { 3, 25, "cpuid" }, { 21, 31, "" },
};

void setup_cpu_flags_load() {
    if (setup_cpu.loaded)
        return;
    setup_cpu.loaded = true;
    if (fpu_present())
        setup_cpu.words[0] |= 1;
    // Without CPUID (EFLAGS.ID fixed) the instruction would fault: the processor keeps the
    // level of 4 and no features, and the check says why it cannot boot.
    if (!cpuid_present())
        return;
    uint32_t r[4];
    cpuid_query(0, 0, r);
    const uint32_t max_leaf = r[0];
    // CPUID returns the vendor text in the order EBX, EDX, ECX, hence r[1], r[3], r[2]: "Auth",
    // "enti", "cAMD".
    setup_copy(setup_cpu.vendor, &r[1], 4);
    setup_copy(setup_cpu.vendor + 4, &r[3], 4);
    setup_copy(setup_cpu.vendor + 8, &r[2], 4);
    if (max_leaf >= 1 && max_leaf <= 0xffff) {
        cpuid_query(1, 0, r);
        setup_cpu.words[0] = r[3];
        setup_cpu.words[4] = r[2];
        // The extended family is not added, so 15 is the highest level read here; level_name
        // relies on that.
        setup_cpu.level = setup_cpu.family = int((r[0] >> 8) & 0xf);
        setup_cpu.model = int((r[0] >> 4) & 0xf);
        // From family 6 on, bits 16 to 19 are the upper half of the model: EAX 0x000306a9 gives
        // family 6 and model 0xa + 0x30 = 0x3a.
        if (setup_cpu.family > 5)
            setup_cpu.model += int(((r[0] >> 16) & 0xf) << 4);
    }
    if (max_leaf > 6) {
        cpuid_query(7, 0, r);
        setup_cpu.words[16] = r[2];
    }
    cpuid_query(0x80000000, 0, r);
    if (r[0] >= 0x80000001 && r[0] <= 0x8000ffff) {
        cpuid_query(0x80000001, 0, r);
        setup_cpu.words[1] = r[3];
        setup_cpu.words[6] = r[2];
    }
}

// Bit i of the result is set when word i lacks something. The fill leaves words past 1 at zero, so
// the result is 0 to 3, and 1 means that word 0 alone falls short.
uint32_t missing_feature_words() {
    setup_fill(setup_cpu.missing, 0, sizeof setup_cpu.missing);
    setup_cpu.missing[0] = REQUIRED_WORD0 & ~setup_cpu.words[0];
    setup_cpu.missing[1] = REQUIRED_WORD1 & ~setup_cpu.words[1];
    uint32_t mask = 0;
    for (int i = 0; i < CPU_FEATURE_WORDS; i++)
        if (setup_cpu.missing[i])
            mask |= 1u << i;
    return mask;
}

static bool vendor_is(const char *v) { return setup_string_compare_n(setup_cpu.vendor, v, 12) == 0; }

static void reload_word0() {
    uint32_t r[4];
    cpuid_query(1, 0, r);
    setup_cpu.words[0] = r[3];
}

// Returns 0 when the level is 64 and no required bit is missing, otherwise -1. Each out pointer
// may be null; *missing points into setup_cpu, or is null when nothing is missing.
int cpu_capability_check(int *level, int *required_level, const uint32_t **missing) {
    setup_fill(setup_cpu.words, 0, sizeof setup_cpu.words);
    setup_cpu.level = 4;
    setup_cpu_flags_load();
    uint32_t mask = missing_feature_words();
    if (setup_cpu.words[1] & REQUIRED_WORD1)
        setup_cpu.level = LEVEL_64;

    // Long mode is present here, so the shortfall may be a feature that is merely switched off.
    // Each branch first checks the vendor, since these registers are model-specific and would
    // fault elsewhere.
    if (mask == 1) {
        const uint32_t m0 = setup_cpu.missing[0];
        if (vendor_is("AuthenticAMD") && !(m0 & ~(FEATURE_SSE | FEATURE_SSE2))) {
            msr_write(0xc0010015, msr_read(0xc0010015) & ~(uint64_t(1) << 15));
            reload_word0();
            mask = missing_feature_words();
        } else if (vendor_is("CentaurHauls") && setup_cpu.model >= 6 && !(m0 & ~FEATURE_CX8)) {
            msr_write(0x1107, msr_read(0x1107) | (1u << 1) | (1u << 7));
            // This bit is set by hand; the other two branches ask CPUID again.
            setup_cpu.words[0] |= FEATURE_CX8;
            mask = missing_feature_words();
        } else if (vendor_is("GenuineTMx86")) {
            // The mask register is opened just long enough for CPUID to report every feature, then
            // gets its old value back; restoring it before the reload would bring back the old
            // flags.
            const uint64_t saved = msr_read(0x80860004);
            msr_write(0x80860004, (saved & 0xffffffff00000000ull) | 0xffffffffu);
            reload_word0();
            msr_write(0x80860004, saved);
            mask = missing_feature_words();
        }
    }
    if (level)
        *level = setup_cpu.level;
    if (required_level)
        *required_level = LEVEL_64;
    if (missing)
        *missing = mask ? setup_cpu.missing : nullptr;
    return setup_cpu.level < LEVEL_64 || mask ? -1 : 0;
}

// The buffer is written for levels other than 64, so the caller must keep it until the text is
// printed. Level 4 gives "i486", level 15 gives "i686".
static const char *level_name(int level, char *buffer) {
    if (level == LEVEL_64)
        return "x86-64";
    setup_sprintf(buffer, "i%d86", level == 15 ? 6 : level);
    return buffer;
}

int cpu_requirement_check() {
    int level, required;
    const uint32_t *missing;
    if (cpu_capability_check(&level, &required, &missing) == 0)
        return 0;
    if (level < required) {
        char a[16], b[16];
        setup_printf("This kernel requires an %s CPU, ", level_name(required, a));
        setup_printf("but only detected an %s CPU.\n", level_name(level, b));
        return -1;
    }
    // With the level sufficient, the failure can come from missing bits alone, so the pointer is
    // not null here.
    setup_puts("This kernel requires the following features not present on the CPU:\n");
    const feature_name *n = feature_names;
    for (int word = 0; word < CPU_FEATURE_WORDS; word++) {
        for (int bit = 0; bit < 32; bit++) {
            while (n->word < word || (n->word == word && n->bit < bit))
                n++;  // the table ends with 21:31, the last feature there is
            if (!(missing[word] & (1u << bit)))
                continue;
            if (n->word == word && n->bit == bit && n->name[0])
                setup_printf("%s ", n->name);
            else
                setup_printf("%d:%d ", word, bit);
        }
    }
    setup_putc('\n');
    return -1;
}

// ---------------------------------------------------------------- A20 and protected mode
uint32_t a20_check(uint32_t rounds) {
    // 0xffff:0x210 is linear 0x100200, which wraps to 0x200 while A20 is off. A difference
    // therefore proves the gate open, and the counter changes each round so that a chance match
    // cannot hide it.
    const uint32_t saved = far_read32(0, 0x200);
    uint32_t counter = saved, differ = 0;
    while (rounds--) {
        far_write32(0, 0x200, ++counter);
        port_delay();
        differ = far_read32(0xffff, 0x210) ^ counter;
        if (differ)
            break;
    }
    far_write32(0, 0x200, saved);
    return differ;
}

// Discards pending output until both controller buffers are empty, then returns 0. It gives up
// after 100000 rounds, or once the status has read 0xff 32 times, as it does where no controller
// exists.
int kbc_drain() {
    uint32_t absent = 0;
    for (uint32_t round = 0; round < 100000; round++) {
        port_delay();
        const uint8_t status = port_in8(0x64);
        if (status == 0xff && ++absent == 32)
            return -1;
        if (status & 1) {
            port_delay();
            (void)port_in8(0x60);
        } else if (!(status & 2)) {
            return 0;
        }
    }
    return -1;
}

int a20_enable() {
    // Goes from the mildest method to the most direct and tests after each one, so later methods
    // are not used once the gate is open.
    for (int round = 0; round < 255; round++) {
        if (a20_check(32))
            return 0;
        bios_register_block r;
        bios_regs_init(&r);
        r.eax = 0x2401;
        bios_call(0x15, &r, nullptr);
        if (a20_check(32))
            return 0;
        const bool answered = kbc_drain() == 0;
        if (a20_check(32))
            return 0;
        if (answered) {
            // A controller that stops answering now is caught by the test that follows.
            (void)kbc_drain();
            port_out8(0xd1, 0x64);
            (void)kbc_drain();
            port_out8(0xdf, 0x60);
            (void)kbc_drain();
            port_out8(0xff, 0x64);  // null command, for the controllers that need one
            (void)kbc_drain();
            // The gate may open with a delay after the command, hence far more rounds than the 32
            // used above.
            if (a20_check(0x200000))
                return 0;
        }
        uint8_t v = port_in8(0x92);
        // Bit 1 opens the gate; bit 0 must be written as zero because it resets the machine.
        v = uint8_t((v & ~1u) | 2u);
        port_out8(v, 0x92);
        if (a20_check(0x200000))
            return 0;
    }
    return -1;
}

void enter_protected_mode() {
    if (setup_page.header.real_mode_hook) {
        setup_call_hook(setup_page.header.real_mode_hook);
    } else {
        interrupts_disable();
        port_out8(0x80, 0x70);  // NMI off
        port_delay();
    }
    if (a20_enable() != 0) {
        setup_puts("A20 gate not responding, unable to boot...\n");
        setup_halt();
    }
    port_out8(0, 0xf0);  // reset the coprocessor
    port_delay();
    port_out8(0, 0xf1);
    port_delay();
    port_out8(0xff, 0xa1);  // mask every interrupt line but the cascade
    port_delay();
    port_out8(0xfb, 0x21);
    port_delay();
    // The page is passed as a linear address, since real-mode segments mean nothing after the
    // switch: segment 0x9000 with offset 0x3000 becomes 0x93000.
    protected_mode_jump(setup_page.header.protected_mode_entry,
                        (uint32_t(setup_segment()) << 4) + setup_offset(&setup_page));
}
