// The setup program's main sequence, its state, the port table and the setup heap.
#include "setup.h"

boot_param_page setup_page;
setup_port_table setup_ports;
uint32_t setup_heap_next, setup_heap_top;

extern "C" __attribute__((section(".setup.entry.stack"))) uint32_t
setup_initial_stack(uint32_t loader_sp, uint32_t boot_flags, uint32_t heap_end) {
    uint32_t sp = loader_sp;
    if (loader_sp == 0xffffffffu) {
        // A heap that ends inside the program is no heap: the stack above it would lie on the
        // program's own data and code.
        uint32_t base = SETUP_PROGRAM_END;
        if ((boot_flags & BOOT_FLAG_SETUP_HEAP_USABLE) && (heap_end & 0xffff) >= SETUP_PROGRAM_END)
            base = heap_end & 0xffff;
        sp = base + SETUP_STACK_SIZE;
        if (sp > 0xffff)
            sp = 0;
    }
    sp &= 0xfffc;
    return sp ? sp : 0xfffc;
}

extern "C" void bios_regs_init(bios_register_block *regs) {
    setup_fill(regs, 0, sizeof *regs);
    regs->eflags = EFLAGS_CARRY;
    regs->ds = regs->es = setup_segment();
    regs->fs = setup_fs();
    regs->gs = setup_gs();
}

void port_delay() { port_out8(0, 0x80); }

// ---------------------------------------------------------------- heap
uint32_t setup_heap_limit(uint32_t heap_end, uint32_t stack_pointer) {
    uint32_t top = heap_end + SETUP_HEAP_SLACK;
    uint32_t below_stack = stack_pointer > SETUP_STACK_SIZE ? stack_pointer - SETUP_STACK_SIZE : 0;
    if (below_stack < top)
        top = below_stack;
    return top < SETUP_PROGRAM_END ? SETUP_PROGRAM_END : top;
}

bool setup_heap_allowed() { return setup_page.header.boot_flags_byte & BOOT_FLAG_SETUP_HEAP_USABLE; }

void *setup_heap_position() {
    setup_heap_next = (setup_heap_next + 1) & ~1u;
    return setup_pointer(setup_heap_next);
}

uint32_t setup_heap_room() {
    uint32_t next = (setup_heap_next + 1) & ~1u;
    return setup_heap_top > next ? setup_heap_top - next : 0;
}

void *setup_heap_alloc(uint32_t bytes) {
    if (setup_heap_room() < bytes)
        return nullptr;
    void *p = setup_heap_position();
    setup_heap_next += bytes;
    return p;
}

// ---------------------------------------------------------------- main sequence
// The old command-line scheme: a magic word and an offset in the first sector.
static constexpr uint16_t OLD_CMDLINE_MAGIC_OFFSET = 0x20, OLD_CMDLINE_OFFSET = 0x22, OLD_CMDLINE_MAGIC = 0xa33f;

// Tells the BIOS that the operating system will run in long mode. Out of line, so that its
// register block is not part of the main sequence's frame during the steps that follow.
[[gnu::noinline]] static void long_mode_notice() {
    bios_register_block r;
    bios_regs_init(&r);
    r.eax = 0xec00;
    r.ebx = 2;
    bios_call(0x15, &r, nullptr);
}

void setup_main_sequence() {
    const uint16_t ds = setup_segment();
    setup_copy(&setup_page.header, setup_pointer(TOVAN_BOOT_HEADER_OFFSET), sizeof(boot_header));
    boot_header &h = setup_page.header;

    if (h.command_line_address == 0 && far_read16(ds, OLD_CMDLINE_MAGIC_OFFSET) == OLD_CMDLINE_MAGIC) {
        uint16_t offset = far_read16(ds, OLD_CMDLINE_OFFSET);
        uint32_t segment = offset >= h.setup_move_limit ? 0x9000 : ds;
        h.command_line_address = segment * 16 + offset;
    }

    setup_console_init();
    if (h.command_line_address >= SETUP_LOW_MEMORY_LIMIT || cmdline_flag("debug"))
        setup_puts("early console in setup code\n");

    setup_heap_next = setup_heap_top = SETUP_PROGRAM_END;
    if (setup_heap_allowed())
        setup_heap_top = setup_heap_limit(h.setup_heap_end, setup_stack_pointer());
    else
        setup_puts("WARNING: Ancient bootloader, some functionality may be limited!\n");

    if (cpu_requirement_check() != 0) {
        setup_puts("Unable to boot - please use a kernel appropriate for your CPU.\n");
        setup_halt();
    }

    long_mode_notice();
    memory_map_probe();
    keyboard_setup();
    speed_step_query();
    edd_probe();
    video_mode_menu();
}

extern "C" void setup_main() {
    setup_ports = { hw_port_read8, hw_port_write8, hw_port_write16 };
    setup_main_sequence();
    enter_protected_mode();
}
