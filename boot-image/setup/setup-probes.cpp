// The setup program's BIOS probes: memory map, keyboard, speed-step interface and disks.
// A probe that the BIOS answers with a failure leaves its page fields at zero.
#include "setup.h"

static constexpr uint32_t SMAP = 0x534d4150;   // "SMAP"
static constexpr uint32_t GSIC = 0x47534943;   // "GSIC"

static e820_entry e820_buffer;

static void e820_probe() {
    bios_register_block in, out;
    bios_regs_init(&in);
    uint32_t count = 0;
    uint32_t next = 0;
    do {
        in.eax = 0xe820;
        in.edx = SMAP;
        in.ecx = sizeof(e820_entry);
        in.ebx = next;
        in.edi = setup_offset(&e820_buffer);
        bios_call(0x15, &in, &out);
        if (carry_set(out))
            break;
        if (out.eax != SMAP) {
            count = 0;
            break;
        }
        setup_page.e820_records[count++] = e820_buffer;
        next = out.ebx;
    } while (next != 0 && count < E820_PAGE_RECORDS);
    setup_page.e820_count = uint8_t(count);
}

static void e801_probe() {
    bios_register_block r;
    bios_regs_init(&r);
    r.eax = 0xe801;
    bios_call(0x15, &r, &r);
    if (carry_set(r))
        return;
    uint16_t ax = reg_word(r.eax), bx = reg_word(r.ebx);
    if (reg_word(r.ecx) || reg_word(r.edx)) {
        ax = reg_word(r.ecx);
        bx = reg_word(r.edx);
    }
    if (ax > 0x3c00)
        return;
    setup_page.extended_memory_kib = ax == 0x3c00 ? uint32_t(bx) * 64 + 0x3c00 : ax;
}

static void legacy_memory_probe() {
    bios_register_block r;
    bios_regs_init(&r);
    r.eax = 0x8800;
    bios_call(0x15, &r, &r);
    if (!carry_set(r))  // a failing BIOS leaves AX meaningless
        setup_page.display.legacy_extended_memory_kib = reg_word(r.eax);
}

void memory_map_probe() {
    e820_probe();
    e801_probe();
    legacy_memory_probe();
}

void keyboard_setup() {
    bios_register_block r;
    bios_regs_init(&r);
    r.eax = 0x0200;
    bios_call(0x16, &r, &r);
    setup_page.keyboard_status_byte = reg_low(r.eax);

    bios_regs_init(&r);
    r.eax = 0x0305;  // shortest repeat delay, fastest repeat rate
    r.ebx = 0;
    bios_call(0x16, &r, nullptr);
}

void speed_step_query() {
    if (setup_cpu.level <= 5)
        return;
    bios_register_block r;
    bios_regs_init(&r);
    r.eax = 0xe980;
    r.edx = GSIC;
    bios_call(0x15, &r, &r);
    if (carry_set(r))  // no speed-step interface: nothing to hand on
        return;
    setup_page.speed_step_block[0] = r.eax;
    setup_page.speed_step_block[1] = r.ebx;
    setup_page.speed_step_block[2] = r.ecx;
    setup_page.speed_step_block[3] = r.edx;
}

// ---------------------------------------------------------------- disks
static constexpr uint32_t EDD_RECORD_SIZE = 82, EDD_PARAMS_OFFSET = 8, EDD_SECTOR_SIZE_OFFSET = 32;
static constexpr uint32_t EDD_MAX_RECORDS = 6;
static constexpr uint8_t EDD_FIRST_DRIVE = 0x80, EDD_DRIVES = 16;

// Fills the drive's record; false when the drive has no EDD services. This and the sector read
// below are kept out of line (noinline), so that their register blocks are not part of
// edd_probe's frame while it prints.
[[gnu::noinline]] static bool edd_record_fill(uint8_t drive, uint8_t *rec) {
    setup_fill(rec, 0, EDD_RECORD_SIZE);
    bios_register_block in, out;
    bios_regs_init(&in);
    in.eax = 0x4100;
    in.ebx = 0x55aa;
    in.edx = drive;
    bios_call(0x13, &in, &out);
    if (carry_set(out) || reg_word(out.ebx) != 0xaa55)
        return false;
    rec[0] = drive;
    rec[1] = reg_high(out.eax);
    rec[2] = uint8_t(out.ecx);
    rec[3] = uint8_t(out.ecx >> 8);

    rec[EDD_PARAMS_OFFSET] = 0x4a;  // size of the parameter buffer
    rec[EDD_PARAMS_OFFSET + 1] = 0;
    bios_regs_init(&in);
    in.eax = 0x4800;
    in.edx = drive;
    in.esi = setup_offset(rec + EDD_PARAMS_OFFSET);
    bios_call(0x13, &in, nullptr);

    bios_regs_init(&in);
    in.eax = 0x0800;
    in.edx = drive;
    in.es = 0;
    in.edi = 0;
    bios_call(0x13, &in, &out);
    if (carry_set(out))
        return true;
    const uint8_t cl = uint8_t(out.ecx), ch = uint8_t(out.ecx >> 8);
    const uint16_t cylinders = uint16_t((cl & 0xc0) << 2 | ch);
    rec[4] = uint8_t(cylinders);
    rec[5] = uint8_t(cylinders >> 8);
    rec[6] = reg_high(out.edx);
    rec[7] = cl & 0x3f;
    return true;
}

// The MBR's disk signature; the sector size comes from the drive's parameters and must be a
// power of two from 512 to 4096, so that both signature reads lie inside the sector read.
[[gnu::noinline]] static void mbr_signature_read(uint8_t drive, const uint8_t *rec) {
    if (!setup_heap_allowed())
        return;
    uint32_t sector = uint32_t(rec[EDD_SECTOR_SIZE_OFFSET]) | uint32_t(rec[EDD_SECTOR_SIZE_OFFSET + 1]) << 8;
    if (sector == 0)
        sector = 512;
    if (sector < 512 || sector > 4096 || (sector & (sector - 1)))
        return;
    const uint32_t base = uint32_t(setup_segment()) << 4;
    const uint32_t linear = (base + SETUP_PROGRAM_END + sector - 1) & ~(sector - 1);
    const uint32_t offset = linear - base;
    // Within the loader's heap and below the stack's reserve (the heap top).
    if (offset + sector > setup_page.header.setup_heap_end || offset + sector > setup_heap_top)
        return;
    uint8_t *buf = static_cast<uint8_t *>(setup_pointer(offset));
    setup_fill(buf, 0, sector);

    bios_register_block r;
    bios_regs_init(&r);
    r.eax = 0x0201;
    r.ecx = 1;
    r.edx = drive;
    r.ebx = offset;
    bios_call(0x13, &r, &r);
    if (carry_set(r))
        return;
    const unsigned slot = drive - EDD_FIRST_DRIVE;
    setup_copy(&setup_page.edd_signatures[slot], buf + 0x1b8, 4);
    if ((buf[0x1fe] | buf[0x1ff] << 8) == 0xaa55)
        setup_page.edd_signature_count = uint8_t(slot + 1);
}

void edd_probe() {
    bool records = true, mbrs = true, quiet = true;
    if (cmdline_readable()) {
        char value[16];
        int32_t len = cmdline_value("edd", value, sizeof value);
        if (len >= int32_t(sizeof value)) {
            // a long value is none of the three words
        } else if (len >= 0) {
            if (!setup_string_compare(value, "off"))
                records = mbrs = false;
            else if (!setup_string_compare(value, "skipmbr") || !setup_string_compare(value, "skip"))
                mbrs = false;
        }
        quiet = cmdline_flag("quiet") != 0;
    }
    if (!records && !mbrs)
        return;
    if (!quiet)
        setup_printf("Probing EDD (edd=off to disable)... ");

    static uint8_t rec[EDD_RECORD_SIZE];
    for (unsigned i = 0; i < EDD_DRIVES; i++) {
        const uint8_t drive = uint8_t(EDD_FIRST_DRIVE + i);
        if (edd_record_fill(drive, rec) && setup_page.edd_record_count < EDD_MAX_RECORDS)
            setup_copy(setup_page.edd_records[setup_page.edd_record_count++], rec, EDD_RECORD_SIZE);
        if (mbrs)
            mbr_signature_read(drive, rec);
    }
    if (!quiet)
        setup_puts("ok\n");
}
