// A 32-bit EFI loader of the tests' own: an IA-32 EFI application that reads \tovan, \initrd,
// \cmdline and \mode from its volume and starts tovan the two ways a 32-bit loader does:
//   "handover": the boot-parameter page prepared from the file's boot header (command line and
//               initrd filled in), the protected-mode part copied to pages of its init_size, and
//               the 32-bit handover entry called with (image handle, system table, page);
//   "pe":       the image placed as a PE loader would (headers and sections at their RVAs, the
//               rest zero), a new handle carrying a loaded-image protocol that describes it (its
//               load options: the command line, then " initrd=\initrd"), and the IA-32 entry of
//               its .compat table called with (handle, system table).
// \mode holds these steps separated by spaces, taken in turn, and also "gdt=LIMIT" (hexadecimal):
// the firmware's descriptor table copied into 64 KiB and loaded with that limit, so that tovan's
// entries see a table that large; and "ts": the entries after it are called with CR0.TS set, as
// 32-bit firmware may leave it.
// It reports over COM1 in the harness's "KV key value" lines; a PE entry that returns has its
// status reported and the next step follows; after the last step the machine powers off.
//
// The IA-32 firmware structures are declared here on their own (4-byte pointers and native
// words): this program checks tovan against the layouts, so it does not share tovan's.
#include <stddef.h>
#include <stdint.h>

typedef uint32_t status32;
typedef void *handle32;

namespace {

// ---------------------------------------------------------------- IA-32 firmware layouts
struct guid {
    uint32_t a;
    uint16_t b, c;
    uint8_t d[8];
};
constexpr guid LOADED_IMAGE_GUID = {0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr guid SIMPLE_FS_GUID = {0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr guid FILE_INFO_GUID = {0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

struct table_header {
    uint64_t signature;
    uint32_t revision, header_size, crc32, reserved;
};
struct text_output {
    void *reset;
    status32 (*output_string)(text_output *self, const char16_t *text);
};
struct boot_services {
    table_header hdr;
    void *raise_tpl, *restore_tpl;
    status32 (*allocate_pages)(uint32_t type, uint32_t memory_type, uint32_t pages, uint64_t *address);
    status32 (*free_pages)(uint64_t address, uint32_t pages);
    void *get_memory_map;
    status32 (*allocate_pool)(uint32_t type, uint32_t size, void **block);
    status32 (*free_pool)(void *block);
    void *create_event, *set_timer, *wait_for_event, *signal_event, *close_event, *check_event;
    status32 (*install_protocol_interface)(handle32 *handle, const guid *protocol, uint32_t type, void *interface);
    void *reinstall_protocol_interface, *uninstall_protocol_interface;
    status32 (*handle_protocol)(handle32 handle, const guid *protocol, void **interface);
};
static_assert(offsetof(boot_services, allocate_pages) == 0x20);
static_assert(offsetof(boot_services, handle_protocol) == 0x58);
struct runtime_services {
    table_header hdr;
    void *get_time, *set_time, *get_wakeup_time, *set_wakeup_time, *set_virtual_address_map, *convert_pointer;
    void *get_variable, *get_next_variable_name, *set_variable, *get_next_high_monotonic_count;
    void (*reset_system)(uint32_t type, status32 status, uint32_t size, void *data);
};
struct system_table {
    table_header hdr;
    char16_t *firmware_vendor;
    uint32_t firmware_revision;
    handle32 console_in_handle;
    void *con_in;
    handle32 console_out_handle;
    text_output *con_out;
    handle32 standard_error_handle;
    void *std_err;
    runtime_services *runtime;
    boot_services *boot;
    uint32_t table_count;
    void *tables;
};
static_assert(offsetof(system_table, boot) == 0x3c);
struct loaded_image {
    uint32_t revision;
    handle32 parent;
    system_table *system;
    handle32 device;
    void *file_path;
    void *reserved;
    uint32_t load_options_size;
    void *load_options;
    void *image_base;
    uint64_t image_size;
    uint32_t code_type, data_type;
    void *unload;
};
static_assert(offsetof(loaded_image, load_options_size) == 0x18);
static_assert(offsetof(loaded_image, image_size) == 0x28);
struct file {
    uint64_t revision;
    status32 (*open)(file *self, file **out, const char16_t *name, uint64_t mode, uint64_t attributes);
    status32 (*close)(file *self);
    void *delete_;
    status32 (*read)(file *self, uint32_t *size, void *buffer);
    void *write, *get_position, *set_position;
    status32 (*get_info)(file *self, const guid *type, uint32_t *size, void *buffer);
};
struct simple_fs {
    uint64_t revision;
    status32 (*open_volume)(simple_fs *self, file **root);
};

constexpr uint32_t ALLOCATE_MAX_ADDRESS = 1, LOADER_CODE = 1, LOADER_DATA = 2;

system_table *st;

// ---------------------------------------------------------------- serial report
void outb(uint16_t port, uint8_t v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
uint8_t inb(uint16_t port) {
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
void serial_putc(char c) {
    while (!(inb(0x3fd) & 0x20)) {
    }
    outb(0x3f8, (uint8_t)c);
}
void serial_puts(const char *s) {
    while (*s)
        serial_putc(*s++);
}
void serial_hex(uint32_t v) {
    serial_puts("0x");
    for (int i = 28; i >= 0; i -= 4)
        serial_putc("0123456789abcdef"[(v >> i) & 15]);
}
void kv_hex(const char *key, uint32_t v) {
    serial_puts("\nKV launcher32.");
    serial_puts(key);
    serial_putc(' ');
    serial_hex(v);
    serial_putc('\n');
}
[[noreturn]] void power_off() {
    st->runtime->reset_system(2 /* shutdown */, 0, 0, nullptr);
    for (;;)
        asm volatile("hlt");
}
[[noreturn]] void fail(const char *what, status32 status) {
    serial_puts("\nKV launcher32.error ");
    serial_puts(what);
    serial_putc('\n');
    kv_hex("error_status", status);
    power_off();
}

// String instructions, so that the compiler cannot turn these into calls of memcpy/memset.
void copy(void *to, const void *from, uint32_t n) {
    asm volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(n) : : "memory");
}
void zero(void *to, uint32_t n) {
    asm volatile("rep stosb" : "+D"(to), "+c"(n) : "a"(0) : "memory");
}
uint32_t u32_at(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
uint16_t u16_at(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

// Pages below 4 GiB (all of this firmware's memory the image may use).
uint8_t *pages(uint32_t bytes, uint32_t type) {
    uint64_t address = 0xffffffff;
    const status32 s = st->boot->allocate_pages(ALLOCATE_MAX_ADDRESS, type, (bytes + 4095) / 4096, &address);
    if (s)
        fail("allocate_pages", s);
    zero((void *)(uintptr_t)address, (bytes + 4095) & ~4095u);
    return (uint8_t *)(uintptr_t)address;
}

struct blob {
    uint8_t *data;
    uint32_t size;
};

// The whole file, in pages (with a NUL after it).
blob read_file(file *root, const char16_t *name) {
    file *f = nullptr;
    status32 s = root->open(root, &f, name, 1 /* read */, 0);
    if (s)
        fail("open", s);
    uint8_t info[512];
    uint32_t info_size = sizeof info;
    s = f->get_info(f, &FILE_INFO_GUID, &info_size, info);
    if (s)
        fail("get_info", s);
    const uint32_t size = u32_at(info + 8);   // FileSize (u64; the files are small)
    blob b = {pages(size + 1, LOADER_DATA), size};
    uint32_t done = 0;
    while (done < size) {
        uint32_t n = size - done;
        s = f->read(f, &n, b.data + done);
        if (s || n == 0)
            fail("read", s);
        done += n;
    }
    f->close(f);
    return b;
}

// ---------------------------------------------------------------- the two starts
typedef void (*handover_entry)(handle32 image, system_table *system, void *page);
typedef status32 (*pe_entry)(handle32 image, system_table *system);

// Boot header fields (file offsets, also their offsets in the boot-parameter page).
constexpr uint32_t SETUP_SECTS = 0x1f1, HEADER_JUMP = 0x200, HEADER_MAGIC = 0x202, LOADER_TYPE = 0x210,
                   RAMDISK_IMAGE = 0x218, RAMDISK_SIZE = 0x21c, CMD_LINE_PTR = 0x228, INIT_SIZE = 0x260,
                   HANDOVER_OFFSET = 0x264;

bool task_switched;  // enter with CR0.TS set

void task_switched_set() {
    if (!task_switched)
        return;
    kv_hex("cr0_ts", 1);
    // Interrupts off first: the firmware's own interrupt entry saves the FPU state, which TS forbids.
    asm volatile("cli\n\tmovl %%cr0, %%eax\n\torl $8, %%eax\n\tmovl %%eax, %%cr0" : : : "eax");
}

[[noreturn]] void start_handover(handle32 image, const blob &tovan, const blob &initrd, const blob &cmdline) {
    const uint8_t *f = tovan.data;
    if (tovan.size < 0x1000 || u32_at(f + HEADER_MAGIC) != 0x53726448)   // "HdrS"
        fail("boot header", 0);
    const uint32_t setup_sects = f[SETUP_SECTS] ? f[SETUP_SECTS] : 4;
    const uint32_t pm_offset = (setup_sects + 1) * 512;
    uint8_t *page = pages(4096, LOADER_DATA);
    // The boot header as the file has it: from 0x1f1 to the end its jump's second byte gives.
    const uint32_t header_end = HEADER_JUMP + 2 + f[HEADER_JUMP + 1];
    copy(page + SETUP_SECTS, f + SETUP_SECTS, header_end - SETUP_SECTS);
    page[LOADER_TYPE] = 0xff;
    uint8_t *line = pages(cmdline.size + 1, LOADER_DATA);
    copy(line, cmdline.data, cmdline.size);
    const uint32_t line_address = (uint32_t)(uintptr_t)line, initrd_address = (uint32_t)(uintptr_t)initrd.data;
    copy(page + CMD_LINE_PTR, &line_address, 4);
    copy(page + RAMDISK_IMAGE, &initrd_address, 4);
    copy(page + RAMDISK_SIZE, &initrd.size, 4);

    const uint32_t init_size = u32_at(f + INIT_SIZE);
    const uint32_t pm_size = tovan.size - pm_offset;
    uint8_t *pm = pages(init_size > pm_size ? init_size : pm_size, LOADER_CODE);
    copy(pm, f + pm_offset, pm_size);
    kv_hex("handover_entry", (uint32_t)(uintptr_t)pm + u32_at(f + HANDOVER_OFFSET));
    task_switched_set();
    ((handover_entry)(pm + u32_at(f + HANDOVER_OFFSET)))(image, st, page);
    fail("handover entry returned", 0);
}

void start_pe(handle32 image, handle32 device, const blob &tovan, const blob &cmdline) {
    const uint8_t *f = tovan.data;
    const uint32_t pe = u32_at(f + 0x3c);
    if (u32_at(f + pe) != 0x00004550)
        fail("PE signature", 0);
    const uint32_t sections = u16_at(f + pe + 6), optional_size = u16_at(f + pe + 20);
    const uint8_t *opt = f + pe + 24;
    const uint32_t size_of_image = u32_at(opt + 56), size_of_headers = u32_at(opt + 60);
    uint8_t *placed = pages(size_of_image, LOADER_CODE);
    copy(placed, f, size_of_headers);
    uint32_t compat_rva = 0, compat_size = 0;
    for (uint32_t i = 0; i < sections; i++) {
        const uint8_t *s = opt + optional_size + 40 * i;
        const uint32_t virtual_size = u32_at(s + 8), rva = u32_at(s + 12), raw_size = u32_at(s + 16),
                       raw_at = u32_at(s + 20);
        copy(placed + rva, f + raw_at, raw_size < virtual_size ? raw_size : virtual_size);
        static const char compat[8] = {'.', 'c', 'o', 'm', 'p', 'a', 't', 0};
        bool is_compat = true;
        for (int k = 0; k < 8; k++)
            is_compat = is_compat && s[k] == (uint8_t)compat[k];
        if (is_compat) {
            compat_rva = rva;
            compat_size = virtual_size;
        }
    }
    // The .compat records: {u8 type, u8 size, u16 machine, u32 entry}; type 1 names an entry.
    uint32_t entry_rva = 0;
    for (uint32_t at = 0; at + 8 <= compat_size;) {
        const uint8_t *r = placed + compat_rva + at;
        if (r[0] == 0 || r[1] < 8)
            break;
        if (r[0] == 1 && u16_at(r + 2) == 0x14c)
            entry_rva = u32_at(r + 4);
        at += r[1];
    }
    if (!entry_rva)
        fail("no IA-32 entry in .compat", 0);

    // Load options: the command line, then the initrd option, as UCS-2 with a NUL.
    static const char initrd_option[] = " initrd=\\initrd";
    const uint32_t units = cmdline.size + sizeof initrd_option;   // the option's NUL counted once
    char16_t *options = (char16_t *)pages(units * 2, LOADER_DATA);
    for (uint32_t i = 0; i < cmdline.size; i++)
        options[i] = cmdline.data[i];
    for (uint32_t i = 0; i < sizeof initrd_option; i++)
        options[cmdline.size + i] = (uint8_t)initrd_option[i];

    loaded_image *li = (loaded_image *)pages(sizeof(loaded_image), LOADER_DATA);
    li->revision = 0x1000;
    li->parent = image;
    li->system = st;
    li->device = device;
    li->load_options_size = units * 2;
    li->load_options = options;
    li->image_base = placed;
    li->image_size = size_of_image;
    li->code_type = LOADER_CODE;
    li->data_type = LOADER_DATA;
    handle32 child = nullptr;
    const status32 s = st->boot->install_protocol_interface(&child, &LOADED_IMAGE_GUID, 0, li);
    if (s)
        fail("install loaded image", s);
    kv_hex("pe_entry", (uint32_t)(uintptr_t)placed + entry_rva);
    task_switched_set();
    const status32 result = ((pe_entry)(placed + entry_rva))(child, st);
    kv_hex("pe_status", result);
}

struct __attribute__((packed)) descriptor_table_register {
    uint16_t limit;
    uint32_t base;
};

// The firmware's descriptors, at their selectors, in a table of 64 KiB with `limit`.
void load_large_descriptor_table(const descriptor_table_register &firmware, uint32_t limit) {
    static uint8_t *table;
    if (!table)
        table = pages(0x10000, LOADER_DATA);
    copy(table, (const void *)(uintptr_t)firmware.base, firmware.limit + 1u);
    const descriptor_table_register large = {(uint16_t)limit, (uint32_t)(uintptr_t)table};
    asm volatile("lgdt %0" : : "m"(large));
    kv_hex("gdt_limit", limit);
}

uint32_t parse_hex(const uint8_t *p, const uint8_t *end) {
    uint32_t v = 0;
    if (end - p > 2 && p[0] == '0' && (p[1] | 0x20) == 'x')
        p += 2;
    for (; p < end; p++) {
        const uint8_t c = *p | 0x20;
        v = v * 16 + (c >= 'a' ? c - 'a' + 10 : c - '0');
    }
    return v;
}

} // namespace

extern "C" status32 launcher32_main(handle32 image, system_table *system) {
    st = system;
    serial_puts("\nKV launcher32.begin 1\n");
    // The firmware's descriptor table, which tovan's 32-bit entries copy and extend.
    descriptor_table_register gdtr;
    asm volatile("sgdt %0" : "=m"(gdtr));
    kv_hex("firmware_gdt_limit", gdtr.limit);
    loaded_image *self = nullptr;
    status32 s = st->boot->handle_protocol(image, &LOADED_IMAGE_GUID, (void **)&self);
    if (s)
        fail("loaded image", s);
    simple_fs *fs = nullptr;
    s = st->boot->handle_protocol(self->device, &SIMPLE_FS_GUID, (void **)&fs);
    if (s)
        fail("file system", s);
    file *root = nullptr;
    s = fs->open_volume(fs, &root);
    if (s)
        fail("open volume", s);
    const blob mode = read_file(root, u"\\mode");
    const blob tovan = read_file(root, u"\\tovan");
    const blob initrd = read_file(root, u"\\initrd");
    const blob cmdline = read_file(root, u"\\cmdline");
    for (uint32_t at = 0; at < mode.size;) {
        const uint8_t *word = mode.data + at;
        uint32_t n = 0;
        while (at + n < mode.size && word[n] > ' ')
            n++;
        at += n + 1;
        if (n >= 4 && word[0] == 'g' && word[3] == '=')
            load_large_descriptor_table(gdtr, parse_hex(word + 4, word + n));
        else if (n == 2 && word[0] == 't' && word[1] == 's')
            task_switched = true;
        else if (n && word[0] == 'h')
            start_handover(image, tovan, initrd, cmdline);
        else if (n && word[0] == 'p')
            start_pe(image, self->device, tovan, cmdline);
    }
    asm volatile("lgdt %0" : : "m"(gdtr));
    power_off();
}

// The compiler may call these for the copies above.
extern "C" void *memcpy(void *to, const void *from, size_t n) {
    copy(to, from, (uint32_t)n);
    return to;
}
extern "C" void *memset(void *to, int v, size_t n) {
    void *at = to;
    asm volatile("rep stosb" : "+D"(at), "+c"(n) : "a"(v) : "memory");
    return to;
}
