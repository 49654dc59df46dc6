// The multiboot test loader. QEMU's -kernel starts it (SeaBIOS, 32-bit protected mode, paging off)
// with tovan as the first module and an initrd as the second; the first module's string, after
// the file name, is the kernel command line. The loader's own command line (-append) takes:
//   entry=64      enter tovan's 64-bit entry on an identity map of the loader's own (default: 32)
//   levels=5      with entry=64: 5-level paging when the processor has it (default: 4)
//   tables_unmapped  with entry=64: the pages of the map's own tables are left out of the map
//   load=<hex>    where the protected-mode part goes (default: the first aligned address above
//                 the modules)
//   align=<hex>   the page's load_alignment instead of the header's (the image is still placed
//                 with the header's)
//   ts            enter with CR0.TS set, as a loader that switched tasks may leave it
//   la57          entry=32: enter with CR4.LA57 set (paging is off, so the bit may be set)
//   e820wrap      the last usable e820 record runs on past 2^64: its end wraps to 2 MiB
//   header_end=<hex>  copy the header into the page only up to this file offset, as a loader of an
//                 older protocol version does (default: the header's end, 0x202 + the byte at 0x201)
//   initrd=<hex>  move the initrd there; initrd=after puts it on the first page boundary after the
//                 protected-mode part as the file has it
// It reports what it did as "KV loader.<key> <value>" lines on COM1.
#include <stddef.h>
#include <stdint.h>

#include "boot-params.h"

extern "C" {
// cr0_set and cr4_set are ORed into CR0 and CR4 just before the jump.
[[noreturn]] void enter_entry32(uint32_t entry, uint32_t page, uint32_t cr0_set, uint32_t cr4_set);
[[noreturn]] void enter_entry64(uint32_t entry, uint32_t page, uint32_t top_table, uint32_t la57, uint32_t cr0_set);
// The memory routines come from the stub's runtime file (efi-crt.cpp), built in as well.
void *memcpy(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
size_t strlen(const char *s);
}

size_t strlen(const char *s) {
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

// ---------------------------------------------------------------- serial
static inline void outb(uint16_t port, uint8_t v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
static inline uint8_t inb(uint16_t port) {
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static void putc(char c) {
    for (uint32_t spin = 0; spin < 1000000 && !(inb(0x3fd) & 0x20); spin++)
        ;
    outb(0x3f8, (uint8_t)c);
}
static void puts(const char *s) {
    for (; *s; s++) {
        if (*s == '\n')
            putc('\r');
        putc(*s);
    }
}
static void put_hex(uint64_t v) {
    puts("0x");
    for (int i = 15; i >= 0; i--)
        putc("0123456789abcdef"[(v >> (i * 4)) & 15]);
}
static void kv_hex(const char *key, uint64_t v) {
    puts("KV loader.");
    puts(key);
    putc(' ');
    put_hex(v);
    puts("\n");
}
[[noreturn]] static void fail(const char *why) {
    puts("KV loader.error ");
    puts(why);
    puts("\nKV done loader-error\n");
    asm volatile("outl %0, %1" : : "a"(0x11u), "Nd"((uint16_t)0xf4));
    for (;;)
        asm volatile("cli; hlt");
}

// ---------------------------------------------------------------- multiboot information
struct mb_info {
    uint32_t flags, mem_lower, mem_upper, boot_device, cmdline, mods_count, mods_addr;
    uint32_t syms[4];
    uint32_t mmap_length, mmap_addr;
};
struct mb_module {
    uint32_t start, end, string, reserved;
};
struct __attribute__((packed)) mb_mmap_entry {
    uint32_t size;
    uint64_t addr, len;
    uint32_t type;
};

// The first word of the line that is `key` (value null) or `key=...` (*value: after the '=').
static bool word_find(const char *line, const char *key, const char **value) {
    const size_t n = __builtin_strlen(key);
    for (const char *p = line; p && *p;) {
        while (*p == ' ')
            p++;
        const char *w = p;
        while (*p && *p != ' ')
            p++;
        const size_t len = (size_t)(p - w);
        if (len < n || __builtin_memcmp(w, key, n) != 0)
            continue;
        if (!value && len == n)
            return true;
        if (value && len > n && w[n] == '=') {
            *value = w + n + 1;
            return true;
        }
    }
    return false;
}
static bool word_present(const char *line, const char *key) { return word_find(line, key, nullptr); }
static bool word_value(const char *line, const char *key, const char **value) { return word_find(line, key, value); }

static uint64_t parse_hex(const char *s) {
    uint64_t v = 0;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s += 2;
    for (;; s++) {
        const char c = *s;
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0)
            return v;
        v = v * 16 + (uint64_t)d;
    }
}

// A copy that may overlap its source.
static void move_bytes(uint32_t to, uint32_t from, uint32_t n) {
    uint8_t *d = (uint8_t *)(uintptr_t)to;
    const uint8_t *src = (const uint8_t *)(uintptr_t)from;
    if (to > from)
        for (uint32_t i = n; i-- > 0;)
            d[i] = src[i];
    else
        for (uint32_t i = 0; i < n; i++)
            d[i] = src[i];
}

alignas(4096) static boot_param_page page;
static char command_line[2048];
// top (5-level), top (4-level), third level, 4 directories, and the 4 KiB table of the block
// that holds them (tables_unmapped)
alignas(4096) static uint64_t tables[8][512];

static bool cpu_has_la57() {
    uint32_t a, b, c, d;
    asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(0), "c"(0));
    if (a < 7)
        return false;
    asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(0));
    return (c >> 16) & 1;
}

extern "C" [[noreturn]] void loader_main(uint32_t magic, const mb_info *mbi) {
    outb(0x3f9, 0);
    outb(0x3fb, 0x80);
    outb(0x3f8, 1);
    outb(0x3f9, 0);
    outb(0x3fb, 3);
    puts("\nKV loader.begin 1\n");
    if (magic != 0x2badb002)
        fail("not-started-by-multiboot");
    if (!(mbi->flags & (1u << 3)) || mbi->mods_count < 1)
        fail("no-modules");
    const char *options = (mbi->flags & (1u << 2)) ? (const char *)mbi->cmdline : "";
    const mb_module *mods = (const mb_module *)mbi->mods_addr;
    const uint8_t *file = (const uint8_t *)mods[0].start;
    const uint32_t file_size = mods[0].end - mods[0].start;
    if (file_size < 0x1000 || __builtin_memcmp(file + 0x202, "HdrS", 4) != 0)
        fail("first-module-is-not-a-boot-image");

    // The page: zeroed, then the header as the file has it.
    memset(&page, 0, sizeof page);
    uint32_t header_end = 0x202 + file[0x201];
    const char *v;
    if (word_value(options, "header_end", &v) && parse_hex(v) > 0x1f1 && parse_hex(v) < header_end)
        header_end = (uint32_t)parse_hex(v);
    memcpy((uint8_t *)&page + 0x1f1, file + 0x1f1, header_end - 0x1f1);
    kv_hex("header_end", header_end);
    boot_header &h = page.header;
    const uint32_t setup_sectors = file[0x1f1] ? file[0x1f1] : 4;
    const uint32_t pm_start = (setup_sectors + 1) * 512;
    h.loader_id = 0xff;
    h.boot_flags_byte |= BOOT_FLAG_LOADED_HIGH;

    // The command line: the module string after the file name.
    const char *s = mods[0].string ? (const char *)mods[0].string : "";
    while (*s && *s != ' ')
        s++;
    while (*s == ' ')
        s++;
    // A header copied short of command_line_limit: the older protocols' 255 bytes.
    const uint32_t limit = header_end >= 0x23c ? h.command_line_limit : 255;
    size_t n = 0;
    while (s[n] && n < sizeof command_line - 1 && n < limit)
        n++;
    memcpy(command_line, s, n);
    command_line[n] = 0;
    h.command_line_address = (uint32_t)(uintptr_t)command_line;

    if (mbi->mods_count >= 2) {
        h.initrd_address = mods[1].start;
        h.initrd_size = mods[1].end - mods[1].start;
    }

    // e820 records from the multiboot memory map.
    if (mbi->flags & (1u << 6)) {
        uint32_t count = 0;
        for (uint32_t off = 0; off < mbi->mmap_length && count < E820_PAGE_RECORDS;) {
            const mb_mmap_entry *e = (const mb_mmap_entry *)(mbi->mmap_addr + off);
            page.e820_records[count].address = e->addr;
            page.e820_records[count].size = e->len;
            page.e820_records[count].type = e->type;
            count++;
            off += e->size + 4;
        }
        page.e820_count = (uint8_t)count;
        if (word_present(options, "e820wrap")) {
            for (uint32_t i = count; i-- > 0;) {
                e820_entry &e = page.e820_records[i];
                if (e.type != E820_USABLE)
                    continue;
                e.size = 0x200000 - e.address;  // modulo 2^64: the end lies 2 MiB past 0
                kv_hex("e820_wrapped", e.address);
                break;
            }
        }
    }

    // The protected-mode part at an aligned address above everything the loader was handed.
    uint32_t top = mods[0].end;
    for (uint32_t i = 0; i < mbi->mods_count; i++)
        if (mods[i].end > top)
            top = mods[i].end;
    const uint32_t align = h.load_alignment ? h.load_alignment : 0x200000;
    uint32_t load = (top + align - 1) & ~(align - 1);
    if (word_value(options, "load", &v))
        load = (uint32_t)parse_hex(v);
    memcpy((void *)(uintptr_t)load, file + pm_start, file_size - pm_start);
    if (mbi->mods_count >= 2 && word_value(options, "initrd", &v)) {
        const uint32_t to = v[0] == 'a' ? (load + file_size - pm_start + 4095) & ~4095u : (uint32_t)parse_hex(v);
        move_bytes(to, h.initrd_address, h.initrd_size);
        h.initrd_address = to;
    }
    kv_hex("initrd_address", h.initrd_address);
    kv_hex("load_address", load);
    kv_hex("boot_page", (uint32_t)(uintptr_t)&page);
    kv_hex("boot_memory_size", h.boot_memory_size);
    if (word_value(options, "align", &v))
        h.load_alignment = (uint32_t)parse_hex(v);
    kv_hex("load_alignment", h.load_alignment);
    const uint32_t cr0_set = word_present(options, "ts") ? 0x8 : 0;
    kv_hex("cr0_set", cr0_set);

    const bool entry64 = word_value(options, "entry", &v) && v[0] == '6' && v[1] == '4';
    if (!entry64) {
        const uint32_t cr4_set = word_present(options, "la57") && cpu_has_la57() ? 0x1000 : 0;
        kv_hex("cr4_set", cr4_set);
        puts("KV loader.entry 32\n");
        enter_entry32(load, (uint32_t)(uintptr_t)&page, cr0_set, cr4_set);
    }

    // 64-bit entry: a 4 GiB identity map of 2 MiB pages, under a fifth level when asked for.
    const bool la57 = word_value(options, "levels", &v) && v[0] == '5' && cpu_has_la57();
    memset(tables, 0, sizeof tables);
    tables[0][0] = (uint32_t)(uintptr_t)tables[1] | 0x3;
    tables[1][0] = (uint32_t)(uintptr_t)tables[2] | 0x3;
    for (uint32_t i = 0; i < 4; i++) {
        tables[2][i] = (uint32_t)(uintptr_t)tables[3 + i] | 0x3;
        for (uint32_t j = 0; j < 512; j++)
            tables[3 + i][j] = ((uint64_t)i << 30 | (uint64_t)j << 21) | 0x83;
    }
    if (word_present(options, "tables_unmapped")) {
        // The block holding the tables is mapped page by page, without the tables' own pages: the
        // processor walks them by physical address, nothing reads them through the map.
        const uint32_t block = (uint32_t)(uintptr_t)tables & ~0x1fffffu;
        for (uint32_t j = 0; j < 512; j++)
            tables[7][j] = (block + j * 4096) | 0x3;
        for (uint32_t k = 0; k < 8; k++)
            tables[7][((uint32_t)(uintptr_t)tables[k] - block) >> 12] = 0;
        tables[3 + (block >> 30)][(block >> 21) & 511] = (uint32_t)(uintptr_t)tables[7] | 0x3;
        puts("KV loader.tables_unmapped 1\n");
    }
    puts("KV loader.entry 64\n");
    puts(la57 ? "KV loader.levels 5\n" : "KV loader.levels 4\n");
    enter_entry64(load + 0x200, (uint32_t)(uintptr_t)&page,
                  (uint32_t)(uintptr_t)(la57 ? tables[0] : tables[1]), la57, cr0_set);
}
