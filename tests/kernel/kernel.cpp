// The test kernel proper. Entered (head.S) in 64-bit mode, identity-mapped, with the boot-parameter
// page's address; it reports over COM1 what it received and whether its absolute references were
// patched for the place it runs at, then ends QEMU through isa-debug-exit.
//
// The report follows the boot harness's line format (tests/boot/harness.py): "KV <key> <value>"
// lines straight to the UART; addresses as 0x and 16 hex digits, sizes and counts in decimal,
// text that may hold any byte (the command line, the firmware signature) and digests as
// lower-case hex. It starts with "KV kernel.begin 1" and ends with "KV done ok" or "KV done fail";
// isa-debug-exit then gets KERNEL_EXIT_PASS or KERNEL_EXIT_FAIL.
//
// Nothing here may use an absolute address: the kernel is linked at 0xffffffff81000000 but runs at
// its physical address, so no pointer tables, only RIP-relative references.
#include <stddef.h>
#include <stdint.h>

#include "boot-params.h"
#include "efi.h"
#include "fundamental-support.h"
#include "kernel-report.h"
#include "sha256-fundamental.h"

// ---------------------------------------------------------------- memory helpers the compiler calls
extern "C" void *memcpy(void *dst, const void *src, size_t n) {
    void *d = dst;
    asm volatile("rep movsb" : "+D"(d), "+S"(src), "+c"(n) : : "memory");
    return dst;
}
extern "C" void *memmove(void *dst, const void *src, size_t n) {
    if (dst <= src || (const uint8_t *)src + n <= (uint8_t *)dst)
        return memcpy(dst, src, n);
    void *d = (uint8_t *)dst + n - 1;
    const void *s = (const uint8_t *)src + n - 1;
    asm volatile("std; rep movsb; cld" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
    return dst;
}
extern "C" void *memset(void *dst, int c, size_t n) {
    void *d = dst;
    asm volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
    return dst;
}

// ---------------------------------------------------------------- port I/O, serial, exit
static inline void outb(uint16_t port, uint8_t v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
static inline void outl(uint16_t port, uint32_t v) { asm volatile("outl %0, %1" : : "a"(v), "Nd"(port)); }
static inline uint8_t inb(uint16_t port) {
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

static constexpr uint16_t COM1 = 0x3f8;

static void serial_init() {
    outb(COM1 + 1, 0x00);  // no interrupts
    outb(COM1 + 3, 0x80);  // divisor latch
    outb(COM1 + 0, 0x01);  // 115200 baud
    outb(COM1 + 1, 0x00);
    outb(COM1 + 3, 0x03);  // 8N1
    outb(COM1 + 2, 0xc7);  // FIFO on, cleared
    outb(COM1 + 4, 0x03);  // DTR, RTS
}

static void putc(char c) {
    for (uint32_t spin = 0; spin < 1000000 && !(inb(COM1 + 5) & 0x20); spin++)
        ;
    outb(COM1, uint8_t(c));
}

static void puts(const char *s) {
    for (; *s; s++) {
        if (*s == '\n')
            putc('\r');
        putc(*s);
    }
}

[[noreturn]] static void qemu_exit(uint32_t code) {
    outl(KERNEL_EXIT_PORT, code);
    for (;;)
        asm volatile("cli; hlt");
}

// The SHA-256 code asserts through this.
void fundamental_assert_failed(const char *expr, const char *file, unsigned line, const char *function) {
    puts("KV kernel.assert ");
    puts(expr);
    puts("\nKV done assert\n");
    qemu_exit(KERNEL_EXIT_FAIL);
}

// ---------------------------------------------------------------- report lines
static void put_hex(uint64_t v, int digits) {
    char b[17];
    for (int i = digits - 1; i >= 0; i--) {
        b[i] = "0123456789abcdef"[v & 15];
        v >>= 4;
    }
    b[digits] = 0;
    puts(b);
}
static void put_addr(uint64_t v) {
    puts("0x");
    put_hex(v, 16);
}
static void put_dec(uint64_t v) {
    char b[21];
    int i = 20;
    b[i] = 0;
    do {
        b[--i] = char('0' + v % 10);
        v /= 10;
    } while (v);
    puts(b + i);
}
static void put_bytes_hex(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++)
        put_hex(p[i], 2);
}
static size_t text_length(const uint8_t *s, size_t max) {
    size_t n = 0;
    while (n < max && s[n])
        n++;
    return n;
}
static void key(const char *k) {
    puts("KV kernel.");
    puts(k);
    putc(' ');
}
static void end_line() { puts("\n"); }

static void kv_addr(const char *k, uint64_t v) {
    key(k);
    put_addr(v);
    end_line();
}
static void kv_dec(const char *k, uint64_t v) {
    key(k);
    put_dec(v);
    end_line();
}
static void put_sha256(const void *data, size_t n) {
    Sha256State st;
    uint8_t d[SHA256_DIGEST_SIZE];
    sha256_init_state(&st);
    sha256_process_bytes(data, n, &st);
    sha256_finish_digest(&st, d);
    put_bytes_hex(d, sizeof d);
}
static void kv_sha256(const char *k, const void *data, size_t n) {
    key(k);
    put_sha256(data, n);
    end_line();
}

// ---------------------------------------------------------------- sections of the report
static bool failed;

static void check(const char *what, bool ok) {
    if (!ok) {
        key("check_failed");
        puts(what);
        end_line();
        failed = true;
    }
}

static void report_header(const boot_param_page *p) {
    const boot_header &h = p->header;
    kv_addr("boot_page", uint64_t(uintptr_t(p)));
    kv_dec("loader_id", h.loader_id);
    kv_dec("boot_flags", h.boot_flags_byte);
    kv_dec("extended_load_flags", h.extended_load_flags);
    kv_dec("secure_boot", p->secure_boot_byte);
    kv_dec("display_kind", p->display.display_kind);
}

static void report_cmdline(const boot_param_page *p) {
    uint64_t a = p->header.command_line_address | uint64_t(p->command_line_address_high) << 32;
    kv_addr("cmdline_address", a);
    if (a) {
        const uint8_t *text = reinterpret_cast<const uint8_t *>(uintptr_t(a));
        key("cmdline");
        put_bytes_hex(text, text_length(text, 1u << 20));
        end_line();
    }
}

static void report_initrd(const boot_param_page *p) {
    uint64_t a = p->header.initrd_address | uint64_t(p->initrd_address_high) << 32;
    uint64_t n = p->header.initrd_size | uint64_t(p->initrd_size_high) << 32;
    kv_addr("initrd_address", a);
    kv_dec("initrd_size", n);
    if (a && n)
        kv_sha256("initrd_sha256", reinterpret_cast<const void *>(uintptr_t(a)), n);
}

static void report_e820(const boot_param_page *p) {
    kv_dec("e820_count", p->e820_count);
    check("e820_count <= 128", p->e820_count <= E820_PAGE_RECORDS);
    for (uint32_t i = 0; i < p->e820_count && i < E820_PAGE_RECORDS; i++) {
        const e820_entry &e = p->e820_records[i];
        key("e820");
        put_addr(e.address);
        putc(' ');
        put_addr(e.size);
        putc(' ');
        put_dec(e.type);
        end_line();
    }
}

static bool sig_is(const uint8_t *s, const uint8_t *want) {
    return s[0] == want[0] && s[1] == want[1] && s[2] == want[2] && s[3] == want[3];
}

static void put_guid(const uint8_t *g) {
    // The textual form: the first three fields little-endian, the rest in byte order.
    put_hex(uint32_t(g[0] | g[1] << 8 | g[2] << 16 | uint32_t(g[3]) << 24), 8);
    putc('-');
    put_hex(uint16_t(g[4] | g[5] << 8), 4);
    putc('-');
    put_hex(uint16_t(g[6] | g[7] << 8), 4);
    putc('-');
    put_bytes_hex(g + 8, 2);
    putc('-');
    put_bytes_hex(g + 10, 6);
}

static void report_firmware(const boot_param_page *p) {
    const firmware_info_block &f = p->firmware;
    bool el64 = sig_is(f.signature, FIRMWARE_SIGNATURE_64), el32 = sig_is(f.signature, FIRMWARE_SIGNATURE_32);
    key("firmware_signature");
    put_bytes_hex(f.signature, 4);
    end_line();
    if (!el64 && !el32)
        return;
    uint64_t st = f.system_table_low | uint64_t(f.system_table_high) << 32;
    kv_addr("system_table", st);
    kv_dec("memory_descriptor_size", f.memory_descriptor_size);
    kv_dec("memory_descriptor_version", f.memory_descriptor_version);
    kv_addr("memory_map", f.memory_map_low | uint64_t(f.memory_map_high) << 32);
    kv_dec("memory_map_size", f.memory_map_size);
    if (!st)
        return;

    const uint8_t *t = reinterpret_cast<const uint8_t *>(uintptr_t(st));
    uint64_t signature;
    __builtin_memcpy(&signature, t, 8);
    check("system table signature", signature == EFI_SYSTEM_TABLE_SIGNATURE);
    if (signature != EFI_SYSTEM_TABLE_SIGNATURE)
        return;
    // The configuration tables, from the system table of 64-bit or 32-bit firmware.
    uint64_t count, tables;
    size_t entry_size;
    if (el64) {
        const EFI_SYSTEM_TABLE *s = reinterpret_cast<const EFI_SYSTEM_TABLE *>(t);
        count = s->NumberOfTableEntries;
        tables = uint64_t(uintptr_t(s->ConfigurationTable));
        entry_size = 24;
    } else {
        uint32_t c32, t32;
        __builtin_memcpy(&c32, t + 64, 4);
        __builtin_memcpy(&t32, t + 68, 4);
        count = c32;
        tables = t32;
        entry_size = 20;
    }
    kv_dec("config_table_count", count);
    for (uint64_t i = 0; i < count && i < 256 && tables; i++) {
        const uint8_t *e = reinterpret_cast<const uint8_t *>(uintptr_t(tables + i * entry_size));
        uint64_t addr = 0;
        __builtin_memcpy(&addr, e + 16, el64 ? 8 : 4);
        key("config_table");
        put_guid(e);
        putc(' ');
        put_addr(addr);
        end_line();
    }
}

static void report_extra_data(const boot_param_page *p) {
    uint64_t a = p->header.extra_data;
    uint32_t n = 0;
    for (; a && n < 64; n++) {
        const extra_data_node *node = reinterpret_cast<const extra_data_node *>(uintptr_t(a));
        key("extra_data");
        put_dec(node->type);
        putc(' ');
        put_dec(node->len);
        putc(' ');
        put_sha256(node->data, node->len);
        end_line();
        a = node->next;
    }
    check("extra_data list ends", a == 0);
    kv_dec("extra_data_count", n);
}

// ---------------------------------------------------------------- TPM PCR 9
// With a TPM on the TIS interface (QEMU's tpm-tis at 0xfed40000, identity-mapped by the firmware),
// reads the SHA-256 bank's PCR 9, where the boot image measures the load options and the initrd.
static constexpr uintptr_t TIS_BASE = 0xfed40000;
static constexpr uint32_t TIS_ACCESS = 0x00, TIS_STS = 0x18, TIS_FIFO = 0x24, TIS_DID_VID = 0xf00;

static inline volatile uint8_t *tis8(uint32_t off) { return reinterpret_cast<volatile uint8_t *>(TIS_BASE + off); }

static bool tis_wait(uint32_t off, uint8_t mask) {
    for (uint32_t spin = 0; spin < 50000000; spin++)
        if ((*tis8(off) & mask) == mask)
            return true;
    return false;
}

static bool kernel_address_mapped(uint64_t address);

// TPM2_PCR_Read, no sessions, one selection of the SHA-256 bank, over the TIS FIFO: the digest
// of PCR `index` into out.
static bool tpm_read_sha256_pcr(uint32_t index, uint8_t out[32]) {
    *tis8(TIS_ACCESS) = 0x02;                                   // requestUse, locality 0
    bool ok = tis_wait(TIS_ACCESS, 0xa0);                       // valid, active locality
    *tis8(TIS_STS) = 0x40;                                      // commandReady
    ok = ok && tis_wait(TIS_STS, 0x40);
    uint8_t command[20] = {0x80, 0x01, 0, 0, 0, 20, 0, 0, 0x01, 0x7e, 0, 0, 0, 1, 0x00, 0x0b, 3, 0, 0, 0};
    command[17 + index / 8] = uint8_t(1u << (index % 8));
    for (uint32_t i = 0; ok && i < sizeof command; i++)
        *tis8(TIS_FIFO) = command[i];
    if (ok)
        *tis8(TIS_STS) = 0x20;                                  // tpmGo
    uint8_t response[64];
    uint32_t n = 0, size = 10;
    while (ok && n < size && n < sizeof response) {
        ok = tis_wait(TIS_STS, 0x90);                           // valid, data available
        if (ok)
            response[n++] = *tis8(TIS_FIFO);
        if (n == 10)
            size = uint32_t(response[2]) << 24 | uint32_t(response[3]) << 16 | uint32_t(response[4]) << 8 | response[5];
    }
    *tis8(TIS_STS) = 0x40;
    // Header 10, update counter 4, selection 10, digest count 4, digest size 2, then the digest.
    ok = ok && n == size && size == 62 && response[6] == 0 && response[7] == 0 && response[8] == 0 &&
         response[9] == 0 && response[28] == 0 && response[29] == 32;
    if (ok)
        __builtin_memcpy(out, response + 30, 32);
    return ok;
}

static bool tpm_present() {
    if (!kernel_address_mapped(TIS_BASE))
        return false;   // a boot-protocol entry maps only what it touched
    const uint32_t did_vid = *reinterpret_cast<volatile uint32_t *>(TIS_BASE + TIS_DID_VID);
    return did_vid != 0 && did_vid != 0xffffffff;
}

static void report_tpm_pcr9() {
    if (!tpm_present())
        return;
    uint8_t digest[32];
    const bool done = tpm_read_sha256_pcr(9, digest);
    check("TPM2_PCR_Read of PCR 9", done);
    if (done) {
        key("tpm.pcr9_sha256");
        put_bytes_hex(digest, 32);
        end_line();
    }
}

// PCRs 11 and 12 of the SHA-256 bank.
static void report_tpm_pcrs_11_12() {
    if (!tpm_present())
        return;
    for (uint32_t index = 11; index <= 12; index++) {
        uint8_t digest[32];
        const bool ok = tpm_read_sha256_pcr(index, digest);
        check("TPM2_PCR_Read of PCR 11/12", ok);
        if (ok) {
            key(index == 11 ? "tpm.pcr11_sha256" : "tpm.pcr12_sha256");
            put_bytes_hex(digest, 32);
            end_line();
        }
    }
}

// ---------------------------------------------------------------- relocation check
extern "C" void kernel_reloc_values32(uint32_t out[KERNEL_RELOC_SYMBOLS]);
extern "C" void kernel_reloc_addresses(uint64_t out[KERNEL_RELOC_SYMBOLS]);
extern "C" __attribute__((visibility("hidden"))) const uint64_t reloc_table64[KERNEL_RELOC_SYMBOLS];
extern "C" __attribute__((visibility("hidden"))) const uint32_t reloc_field32;

static void report_relocation() {
    uint64_t run[KERNEL_RELOC_SYMBOLS];
    uint32_t v32[KERNEL_RELOC_SYMBOLS];
    kernel_reloc_addresses(run);
    kernel_reloc_values32(v32);
    // Every absolute reference equals the symbol's link value plus one delta, the virtual base
    // chosen minus the linked one; the run address is the physical place, so the reference minus
    // the run address is the same for every symbol.
    uint64_t delta = reloc_table64[0] - KERNEL_LINK_VIRTUAL_BASE;
    uint64_t virt_minus_phys = reloc_table64[0] - run[0];
    bool ok = true;
    for (uint32_t i = 0; i < KERNEL_RELOC_SYMBOLS; i++) {
        ok &= reloc_table64[i] - run[i] == virt_minus_phys;
        ok &= v32[i] == uint32_t(reloc_table64[i]);
    }
    ok &= reloc_field32 == uint32_t(reloc_table64[1]);
    ok &= (delta & 0x1fffff) == 0;
    kv_addr("load_address", run[0]);
    kv_addr("virtual_base", reloc_table64[0]);
    kv_addr("reloc_delta", delta);
    key("reloc_check");
    puts(ok ? "pass" : "fail");
    end_line();
    if (!ok) {
        for (uint32_t i = 0; i < KERNEL_RELOC_SYMBOLS; i++) {
            key("reloc_entry");
            put_addr(run[i]);
            putc(' ');
            put_addr(reloc_table64[i]);
            putc(' ');
            put_hex(v32[i], 8);
            end_line();
        }
    }
    check("relocations", ok);
}

// ---------------------------------------------------------------- own identity map
// The boot-protocol entries hand over on a map that holds only what the image touched; like a
// real kernel, the test kernel sets up its own: the first 4 GiB in 2 MiB pages, at the paging
// depth it was entered with, and, when it runs above 4 GiB, the two gigabytes from the one that
// holds its code, so that the switch keeps that code mapped (it lies below 512 GiB).
alignas(4096) static uint64_t kernel_tables[9][512];

static void kernel_identity_map_setup() {
    uint64_t cr4;
    asm volatile("mov %%cr4, %0" : "=r"(cr4));
    uint64_t (*t)[512] = kernel_tables;
    for (uint32_t i = 0; i < 4; i++) {
        for (uint32_t j = 0; j < 512; j++)
            t[3 + i][j] = (uint64_t(i) << 30 | uint64_t(j) << 21) | 0x83;
        t[2][i] = uint64_t(uintptr_t(t[3 + i])) | 0x3;
    }
    const uint64_t own = uint64_t(uintptr_t(&kernel_identity_map_setup)) >> 30;
    for (uint64_t g = own, k = 7; g >= 4 && g < own + 2 && g < 512; g++, k++) {
        for (uint32_t j = 0; j < 512; j++)
            t[k][j] = (g << 30 | uint64_t(j) << 21) | 0x83;
        t[2][g] = uint64_t(uintptr_t(t[k])) | 0x3;
    }
    t[1][0] = uint64_t(uintptr_t(t[2])) | 0x3;
    t[0][0] = uint64_t(uintptr_t(t[1])) | 0x3;
    const uint64_t top = uint64_t(uintptr_t((cr4 >> 12) & 1 ? t[0] : t[1]));
    asm volatile("mov %0, %%cr3" : : "r"(top) : "memory");
}

// ---------------------------------------------------------------- paging depth and ACPI root
// Whether the page tables the kernel proper was entered with map the address (they are
// identity-mapped themselves).
static bool kernel_address_mapped(uint64_t address) {
    uint64_t cr3, cr4;
    asm volatile("mov %%cr3, %0" : "=r"(cr3));
    asm volatile("mov %%cr4, %0" : "=r"(cr4));
    const uint64_t mask = UINT64_C(0x000ffffffffff000);
    uint64_t table = cr3 & mask;
    for (int shift = (cr4 >> 12) & 1 ? 48 : 39; shift >= 12; shift -= 9) {
        const uint64_t e = reinterpret_cast<const volatile uint64_t *>(uintptr_t(table))[(address >> shift) & 511];
        if (!(e & 1))
            return false;
        if (shift <= 30 && (e & 0x80))
            return true;
        table = e & mask;
    }
    return true;
}

// The paging depth the kernel proper was entered with (CR4.LA57).
static void report_paging() {
    uint64_t cr4;
    asm volatile("mov %%cr4, %0" : "=r"(cr4));
    kv_dec("paging_levels", (cr4 >> 12) & 1 ? 5 : 4);
}

// The page's rsdp_address: when set, it must name a valid root pointer ("RSD PTR ", the 20-byte
// checksum, and with revision 2 or later the extended checksum over its length).
static void report_rsdp(const boot_param_page *p) {
    const uint64_t a = p->rsdp_address;
    kv_addr("rsdp_address", a);
    if (!a)
        return;
    if (!kernel_address_mapped(a) || !kernel_address_mapped(a + 35)) {
        check("rsdp mapped", false);
        return;
    }
    const uint8_t *r = reinterpret_cast<const uint8_t *>(uintptr_t(a));
    static const char signature[8] = { 'R', 'S', 'D', ' ', 'P', 'T', 'R', ' ' };
    bool ok = true;
    for (uint32_t i = 0; i < 8; i++)
        ok = ok && r[i] == uint8_t(signature[i]);
    uint8_t sum = 0;
    for (uint32_t i = 0; ok && i < 20; i++)
        sum = uint8_t(sum + r[i]);
    ok = ok && sum == 0;
    if (ok && r[15] >= 2) {
        uint32_t length;
        __builtin_memcpy(&length, r + 20, 4);
        ok = length >= 36 && length <= 4096;
        sum = 0;
        for (uint32_t i = 0; ok && i < length; i++)
            sum = uint8_t(sum + r[i]);
        ok = ok && sum == 0;
    }
    key("rsdp_check");
    puts(ok ? "pass" : "fail");
    end_line();
    check("rsdp", ok);
}

// What a BIOS loader's setup program found: memory sizes, disks and the screen (a VESA
// framebuffer's description; the EFI one is reported with the display).
static constexpr uint8_t DISPLAY_KIND_VESA_FRAMEBUFFER = 0x23;
static void report_setup_probes(const boot_param_page *p) {
    const display_info_block &d = p->display;
    kv_dec("extended_memory_kib", p->extended_memory_kib);
    kv_dec("legacy_extended_memory_kib", d.legacy_extended_memory_kib);
    kv_dec("edd_record_count", p->edd_record_count);
    kv_dec("edd_signature_count", p->edd_signature_count);
    for (unsigned i = 0; i < p->edd_signature_count && i < 16; i++) {
        key("edd_signature");
        put_hex(p->edd_signatures[i], 8);
        end_line();
    }
    kv_dec("video_mode_request", p->header.video_mode_request);
    kv_dec("text_columns", d.text_columns);
    kv_dec("text_rows", d.text_rows);
    kv_dec("text_mode_number", d.text_mode_number);
    kv_dec("font_height", d.font_height);
    if (d.display_kind != DISPLAY_KIND_VESA_FRAMEBUFFER)
        return;
    kv_dec("fb_width", d.fb_width);
    kv_dec("fb_height", d.fb_height);
    kv_dec("fb_bpp", d.fb_bits_per_pixel);
    kv_dec("fb_line_bytes", d.fb_line_bytes);
    kv_addr("fb_base", d.fb_base_low | uint64_t(d.fb_base_high) << 32);
}

// The descriptor table the kernel proper was entered with, and the descriptors of its code,
// stack and data selectors, read from that table: on the 32-bit firmware path they lie in the copy
// the EFI stub made below its stack, so they show whether that copy survived the firmware calls.
static void report_descriptor_table() {
    struct __attribute__((packed)) {
        uint16_t limit;
        uint64_t base;
    } gdtr;
    uint16_t cs, ss, ds;
    asm volatile("sgdt %0" : "=m"(gdtr));
    asm volatile("mov %%cs, %0" : "=r"(cs));
    asm volatile("mov %%ss, %0" : "=r"(ss));
    asm volatile("mov %%ds, %0" : "=r"(ds));
    kv_addr("gdt_base", gdtr.base);
    kv_dec("gdt_limit", gdtr.limit);
    const struct {
        const char *name;
        uint16_t selector;
    } selectors[] = {{"cs", cs}, {"ss", ss}, {"ds", ds}};
    for (const auto &s : selectors) {
        key("selector");
        puts(s.name);
        putc(' ');
        put_dec(s.selector);
        putc(' ');
        const uint16_t at = s.selector & ~7;
        uint64_t d = 0;
        if (at && (s.selector & 4) == 0 && at + 7u <= gdtr.limit)
            __builtin_memcpy(&d, reinterpret_cast<const void *>(uintptr_t(gdtr.base + at)), 8);
        put_hex(d, 16);
        end_line();
    }
}

// ---------------------------------------------------------------- platform state from the EFI stub
// The configuration table with that GUID (16 bytes as stored), through the system table the
// firmware-information block names; 0 when there is none.
static uint64_t config_table_address(const boot_param_page *p, const uint8_t *guid) {
    const firmware_info_block &f = p->firmware;
    const bool el64 = sig_is(f.signature, FIRMWARE_SIGNATURE_64), el32 = sig_is(f.signature, FIRMWARE_SIGNATURE_32);
    const uint64_t st = f.system_table_low | uint64_t(f.system_table_high) << 32;
    if ((!el64 && !el32) || !st || !kernel_address_mapped(st))
        return 0;
    const uint8_t *t = reinterpret_cast<const uint8_t *>(uintptr_t(st));
    uint64_t count = 0, tables = 0;
    if (el64) {
        __builtin_memcpy(&count, t + 104, 8);
        __builtin_memcpy(&tables, t + 112, 8);
    } else {
        __builtin_memcpy(&count, t + 64, 4);
        __builtin_memcpy(&tables, t + 68, 4);
    }
    const size_t entry_size = el64 ? 24 : 20;
    for (uint64_t i = 0; i < count && i < 256 && tables && kernel_address_mapped(tables + (i + 1) * entry_size - 1); i++) {
        const uint8_t *e = reinterpret_cast<const uint8_t *>(uintptr_t(tables + i * entry_size));
        bool same = true;
        for (int b = 0; b < 16; b++)
            same &= e[b] == guid[b];
        if (same) {
            uint64_t addr = 0;
            __builtin_memcpy(&addr, e + 16, el64 ? 8 : 4);
            return kernel_address_mapped(addr) ? addr : 0;
        }
    }
    return 0;
}

static uint32_t read_u32(const uint8_t *p) {
    uint32_t v;
    __builtin_memcpy(&v, p, 4);
    return v;
}

// Hex of n bytes in lines of at most 1024 bytes under one key.
static void kv_hex_lines(const char *k, const uint8_t *p, size_t n) {
    for (size_t at = 0; at < n; at += 1024) {
        key(k);
        put_bytes_hex(p + at, n - at < 1024 ? n - at : 1024);
        end_line();
    }
}

// The random-seed table (1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b): size and bytes.
static void report_seed_table(const boot_param_page *p) {
    static const uint8_t guid[16] = {0xbc, 0xe5, 0xe1, 0x1c, 0xeb, 0x7c, 0xf2, 0x42,
                                     0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b};
    const uint64_t a = config_table_address(p, guid);
    if (!a)
        return;
    const uint8_t *t = reinterpret_cast<const uint8_t *>(uintptr_t(a));
    const uint32_t size = read_u32(t);
    kv_dec("seed_table_size", size);
    if (size <= 4096 && kernel_address_mapped(a + 4 + size))
        kv_hex_lines("seed_table", t + 4, size);
}

// The TPM event-log copy (b7799cb0-eca2-4943-9667-1fae07b747fa): its header and the log.
static void report_tpm_log(const boot_param_page *p) {
    static const uint8_t guid[16] = {0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49,
                                     0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa};
    const uint64_t a = config_table_address(p, guid);
    if (!a)
        return;
    const uint8_t *t = reinterpret_cast<const uint8_t *>(uintptr_t(a));
    const uint32_t size = read_u32(t);
    kv_dec("tpm_log_size", size);
    kv_dec("tpm_log_final_size", read_u32(t + 4));
    kv_dec("tpm_log_format", t[8]);
    if (size <= (1u << 20) && kernel_address_mapped(a + 9 + size))
        kv_hex_lines("tpm_log", t + 9, size);
}

// The framebuffer description, and a test pattern drawn into it: four 32-pixel squares (red,
// green, blue, white) along the top-left edge, in the layout the block gives.
static void report_display(const boot_param_page *p) {
    const display_info_block &d = p->display;
    if (d.display_kind != DISPLAY_KIND_EFI_FRAMEBUFFER)
        return;
    const uint64_t base = d.fb_base_low | uint64_t(d.fb_base_high) << 32;
    kv_dec("fb_width", d.fb_width);
    kv_dec("fb_height", d.fb_height);
    kv_dec("fb_bpp", d.fb_bits_per_pixel);
    kv_addr("fb_base", base);
    kv_dec("fb_line_bytes", d.fb_line_bytes);
    kv_dec("fb_size", d.fb_size);
    kv_dec("fb_caps", d.display_caps);
    key("fb_colors");
    const uint8_t fields[8] = {d.red_bits, d.red_shift, d.green_bits, d.green_shift, d.blue_bits, d.blue_shift,
                               d.reserved_bits, d.reserved_shift};
    for (int i = 0; i < 8; i++) {
        if (i)
            putc(' ');
        put_dec(fields[i]);
    }
    end_line();
    if (d.fb_bits_per_pixel != 32 || !base || d.fb_width < 128 || d.fb_height < 32 || !kernel_address_mapped(base) ||
        !kernel_address_mapped(base + 32ull * d.fb_line_bytes))
        return;
    auto colour = [&](uint32_t r, uint32_t g, uint32_t b) {
        return r << d.red_shift | g << d.green_shift | b << d.blue_shift;
    };
    const uint32_t squares[4] = {colour(255, 0, 0), colour(0, 255, 0), colour(0, 0, 255), colour(255, 255, 255)};
    for (uint32_t y = 0; y < 32; y++) {
        volatile uint32_t *row = reinterpret_cast<volatile uint32_t *>(uintptr_t(base + uint64_t(y) * d.fb_line_bytes));
        for (uint32_t x = 0; x < 128; x++)
            row[x] = squares[x / 32];
    }
    kv_dec("fb_pattern", 1);
}

// Type-3 extra-data nodes: one PCI option ROM each.
static void report_pci_roms(const boot_param_page *p) {
    uint64_t a = p->header.extra_data;
    for (uint32_t n = 0; a && n < 64; n++) {
        const extra_data_node *node = reinterpret_cast<const extra_data_node *>(uintptr_t(a));
        if (node->type == EXTRA_DATA_PCI_ROM && node->len >= sizeof(pci_rom_record)) {
            const pci_rom_record *r = reinterpret_cast<const pci_rom_record *>(node->data);
            key("pci_rom");
            put_hex(r->vendor_id, 4);
            putc(' ');
            put_hex(r->device_id, 4);
            putc(' ');
            put_dec(r->segment);
            putc(' ');
            put_dec(r->bus);
            putc(' ');
            put_dec(r->device);
            putc(' ');
            put_dec(r->function);
            putc(' ');
            put_dec(r->rom_size);
            putc(' ');
            put_sha256(r->rom, r->rom_size);
            end_line();
            check("pci_rom node length", node->len == sizeof(pci_rom_record) + r->rom_size);
        }
        a = node->next;
    }
}

// PCI configuration space through ports 0xcf8/0xcfc: every function on buses 0-7 with its IDs,
// class word and command register.
static inline uint32_t inl(uint16_t port) {
    uint32_t v;
    asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static uint32_t pci_config_read32(uint32_t bus, uint32_t dev, uint32_t fn, uint32_t off) {
    outl(0xcf8, 0x80000000u | bus << 16 | dev << 11 | fn << 8 | (off & 0xfc));
    return inl(0xcfc);
}
static void report_pci_devices() {
    for (uint32_t bus = 0; bus < 8; bus++)
        for (uint32_t dev = 0; dev < 32; dev++)
            for (uint32_t fn = 0; fn < 8; fn++) {
                const uint32_t id = pci_config_read32(bus, dev, fn, 0);
                if ((id & 0xffff) == 0xffff) {
                    if (fn == 0)
                        break;
                    continue;
                }
                const uint32_t command = pci_config_read32(bus, dev, fn, 4) & 0xffff;
                const uint32_t class_word = pci_config_read32(bus, dev, fn, 8) >> 16;
                key("pci");
                put_hex(bus, 2);
                putc(':');
                put_hex(dev, 2);
                putc('.');
                put_hex(fn, 1);
                putc(' ');
                put_hex(id & 0xffff, 4);
                putc(' ');
                put_hex(id >> 16, 4);
                putc(' ');
                put_hex(class_word, 4);
                putc(' ');
                put_hex(command, 4);
                end_line();
                const uint32_t header = pci_config_read32(bus, dev, fn, 0x0c) >> 16 & 0xff;
                if (fn == 0 && !(header & 0x80))
                    break;
            }
}

// Whether the command line holds the word; "kernel.hold_screen" keeps the machine running after
// the report, so that a test can take a screen dump of the pattern before it ends QEMU.
static bool cmdline_has_word(const boot_param_page *p, const char *word) {
    const uint64_t a = p->header.command_line_address | uint64_t(p->command_line_address_high) << 32;
    if (!a)
        return false;
    const uint8_t *s = reinterpret_cast<const uint8_t *>(uintptr_t(a));
    const size_t n = text_length(reinterpret_cast<const uint8_t *>(word), 64);
    for (size_t i = 0; s[i]; i++) {
        if (i > 0 && s[i - 1] != ' ')
            continue;
        size_t k = 0;
        while (k < n && s[i + k] == uint8_t(word[k]))
            k++;
        if (k == n && (s[i + k] == 0 || s[i + k] == ' '))
            return true;
    }
    return false;
}

extern "C" [[noreturn]] void kernel_main(const boot_param_page *page) {
    kernel_identity_map_setup();
    serial_init();
    puts("\nKV kernel.begin 1\n");
    report_relocation();
    report_header(page);
    report_cmdline(page);
    report_initrd(page);
    report_e820(page);
    report_firmware(page);
    report_extra_data(page);
    report_tpm_pcr9();
    report_tpm_pcrs_11_12();
    report_paging();
    report_rsdp(page);
    report_descriptor_table();
    report_seed_table(page);
    report_tpm_log(page);
    report_display(page);
    report_pci_roms(page);
    report_pci_devices();
    report_setup_probes(page);
    puts(failed ? "KV done fail\n" : "KV done ok\n");
    if (cmdline_has_word(page, "kernel.hold_screen"))
        for (;;)
            asm volatile("cli; hlt");
    qemu_exit(failed ? KERNEL_EXIT_FAIL : KERNEL_EXIT_PASS);
}
