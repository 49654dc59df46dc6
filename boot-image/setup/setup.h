// The 16-bit setup program that BIOS boot loaders start at file offset 0x200: shared declarations.
//
// The program runs in real mode with CS = DS = ES = SS = the image's segment; its C++ is compiled
// as 16-bit code with 32-bit operands (clang -m16), so pointers are 32-bit offsets in that segment.
// Everything that touches the machine (BIOS interrupts, ports, other segments, CPUID, MSRs) goes
// through the few primitives declared here, so the same sources also build for the host, where the
// unit tests put a scripted BIOS and fake hardware behind them.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "boot-params.h"
#include "text-scan.h"

// ---------------------------------------------------------------- layout
inline constexpr uint16_t SETUP_PROGRAM_END = 0x5a00;  // end of the zero-initialised data
// The stack: SETUP_STACK_SIZE bytes reserved below the stack pointer, shared by the program's
// own frames, the BIOS services it calls and the interrupts that come meanwhile. The build's
// stack check (stack-check.py) fails when the program's deepest call chain leaves less than
// SETUP_BIOS_STACK_ROOM of it for the BIOS.
inline constexpr uint16_t SETUP_STACK_SIZE = 0x400;
inline constexpr uint16_t SETUP_BIOS_STACK_ROOM = 0x200;
// setup_printf's buffer, on the stack: every message of the program is below 100 bytes.
inline constexpr uint32_t SETUP_PRINTF_BUFFER_SIZE = 128;
inline constexpr uint16_t SETUP_HEAP_SLACK = 0x200;
inline constexpr uint32_t SETUP_END_MARKER_VALUE = 0x5a5aaa55;
inline constexpr uint32_t SETUP_LOW_MEMORY_LIMIT = 0x100000;  // command lines at or above: unreadable
inline constexpr uint32_t SETUP_EDID_OFFSET = 0x140;           // edid_block in the page
inline constexpr uint32_t EFLAGS_CARRY = 0x1;

// ---------------------------------------------------------------- BIOS calls
// The in and out record of bios_call (44 bytes). Byte and word registers are the low parts.
struct bios_register_block {
    uint32_t edi, esi, ebp, esp_slot, ebx, edx, ecx, eax;
    uint16_t gs, fs, es, ds;
    uint32_t eflags;
};
static_assert(sizeof(bios_register_block) == 44);

// The assembly routines take their arguments on the stack; the C++ passes them in registers.
#if KELVARN_HOST
#define SETUP_STACK_ARGS
#else
#define SETUP_STACK_ARGS __attribute__((regparm(0)))
#endif

inline uint8_t reg_low(uint32_t r) { return uint8_t(r); }
inline uint8_t reg_high(uint32_t r) { return uint8_t(r >> 8); }
inline uint16_t reg_word(uint32_t r) { return uint16_t(r); }
inline bool carry_set(const bios_register_block &r) { return r.eflags & EFLAGS_CARRY; }

extern "C" {
// Loads every register of *in, issues interrupt `number` and stores the registers into *out.
void bios_call(uint8_t number, const bios_register_block *in, bios_register_block *out) SETUP_STACK_ARGS;
void bios_regs_init(bios_register_block *regs);

// ---------------------------------------------------------------- machine primitives
uint8_t hw_port_read8(uint16_t port);
void hw_port_write8(uint8_t value, uint16_t port);
void hw_port_write16(uint16_t value, uint16_t port);
uint16_t setup_segment();          // DS (= CS = ES = SS)
uint16_t setup_fs(), setup_gs();   // the current FS and GS
uint32_t setup_stack_pointer();
uint8_t far_read8(uint16_t segment, uint16_t offset);
uint16_t far_read16(uint16_t segment, uint16_t offset);
uint32_t far_read32(uint16_t segment, uint16_t offset);
void far_write16(uint16_t segment, uint16_t offset, uint16_t value);
void far_write32(uint16_t segment, uint16_t offset, uint32_t value);
void cpu_pause();
[[noreturn]] void setup_halt();
bool cpuid_present();  // EFLAGS.ID can be changed: the processor has CPUID (an i386 or early i486 has not)
void cpuid_query(uint32_t leaf, uint32_t subleaf, uint32_t out[4]);  // EAX, EBX, ECX, EDX
uint64_t msr_read(uint32_t msr);
void msr_write(uint32_t msr, uint64_t value);
bool fpu_present();  // clears CR0.EM/TS, then FNINIT and the status/control word test
void interrupts_disable();
void setup_call_hook(uint32_t far_address) SETUP_STACK_ARGS;  // far call to segment:offset (high:low 16 bits)
[[noreturn]] void protected_mode_jump(uint32_t entry, uint32_t page_linear) SETUP_STACK_ARGS;
// Offsets in the program's segment and the objects at them (identity on the image).
uint32_t setup_offset(const void *p);
void *setup_pointer(uint32_t offset);

// Stack pointer for setup_entry: loader_sp is the loader's SP when SS = DS, else 0xffffffff.
#if KELVARN_HOST
uint32_t setup_initial_stack(uint32_t loader_sp, uint32_t boot_flags, uint32_t heap_end);
#else
uint32_t setup_initial_stack(uint32_t loader_sp, uint32_t boot_flags, uint32_t heap_end) __attribute__((regparm(3)));
#endif

[[noreturn]] void setup_main();
}

// ---------------------------------------------------------------- ports
struct setup_port_table {
    uint8_t (*read8)(uint16_t port);
    void (*write8)(uint8_t value, uint16_t port);
    void (*write16)(uint16_t value, uint16_t port);
};
extern setup_port_table setup_ports;
inline uint8_t port_in8(uint16_t port) { return setup_ports.read8(port); }
inline void port_out8(uint8_t value, uint16_t port) { setup_ports.write8(value, port); }
inline void port_out16(uint16_t value, uint16_t port) { setup_ports.write16(value, port); }
void port_delay();

// ---------------------------------------------------------------- program state
extern boot_param_page setup_page;
extern uint32_t setup_heap_next, setup_heap_top;

// The heap top for a loader that allows a heap: the smaller of heap_end + 0x200 and
// stack_pointer - 0x400, in 32 bits; never below the heap's start (no room then).
uint32_t setup_heap_limit(uint32_t heap_end, uint32_t stack_pointer);
uint32_t setup_heap_room();                 // bytes left, 0 when the top is below the next offset
void *setup_heap_alloc(uint32_t bytes);     // 2-byte aligned; null without room
void *setup_heap_position();                // the 2-byte-aligned next offset, allocating nothing
bool setup_heap_allowed();                  // bit 7 of boot_flags_byte
void setup_main_sequence();                 // steps 2-10 of the main sequence (returns)

// ---------------------------------------------------------------- console and formatting
void setup_putc(char c);
void setup_puts(const char *s);
int setup_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int setup_sprintf(char *buffer, const char *format, ...) __attribute__((format(printf, 2, 3)));
int setup_vsprintf(char *buffer, const char *format, va_list args);
void setup_serial_init(uint32_t port, int32_t baud);
void setup_console_init();
extern uint32_t setup_serial_base;

// ---------------------------------------------------------------- strings and the command line
// The string and number helpers are those of the unpacking side (text-scan.h).
inline int setup_string_compare(const char *a, const char *b) { return text_compare(a, b); }
inline int setup_string_compare_n(const char *a, const char *b, uint32_t n) { return text_compare_n(a, b, n); }
inline uint32_t setup_string_length_max(const char *s, uint32_t max) { return uint32_t(text_length_max(s, max)); }
inline uint64_t setup_string_to_u64(const char *s, const char **end, uint32_t base) { return text_to_u64(s, end, base); }
void setup_copy(void *dst, const void *src, uint32_t n);
void setup_fill(void *dst, uint8_t value, uint32_t n);
int32_t setup_cmdline_value(uint32_t cmdline, const char *option, char *buffer, uint32_t size);
int32_t setup_cmdline_flag(uint32_t cmdline, const char *option);
// The two scanners on the page's command line; an address of 1 MiB or more is unreadable.
int32_t cmdline_value(const char *option, char *buffer, uint32_t size);
int32_t cmdline_flag(const char *option);
bool cmdline_readable();

// ---------------------------------------------------------------- steps
void memory_map_probe();
void keyboard_setup();
void speed_step_query();
void edd_probe();
void video_mode_menu();
struct setup_video_state;  // the video step's zero-initialised state
extern setup_video_state setup_video;
extern const uint32_t setup_video_state_size;
[[nodiscard]] int cpu_requirement_check();
[[nodiscard]] int cpu_capability_check(int *level, int *required_level, const uint32_t **missing);
void setup_cpu_flags_load();
uint32_t missing_feature_words();
[[noreturn]] void enter_protected_mode();
[[nodiscard]] int a20_enable();
uint32_t a20_check(uint32_t rounds);
[[nodiscard]] int kbc_drain();

inline constexpr int CPU_FEATURE_WORDS = 22;
struct setup_cpu_state {
    bool loaded;
    uint32_t words[CPU_FEATURE_WORDS];
    char vendor[12];
    int level, family, model;
    uint32_t missing[CPU_FEATURE_WORDS];
};
extern setup_cpu_state setup_cpu;
