// Intel TDX guest support (see tdx.h).
#include "tdx.h"

#include <stdarg.h>

#include "boot-string.h"
#include "cc-seams.h"
#include "cpu-features.h"
#include "early-console.h"

// Carries port I/O and memory acceptance for a TDX guest through TDCALL. Once CPUID shows the
// guest signature, detection puts the three port accessors into `port_io_table`, and their
// requests travel in a zeroed `tdcall_record` through `tdvmcall_issue`. Acceptance takes the
// direct TDCALL path instead. `tdvmcall_broken` links the failure path to the accessors, which
// test it before building a request.
char fatal_buffer[1024];
bool tdvmcall_broken;

namespace {

uint64_t *registers(tdcall_record *record) { return &record->rcx; }

// The read result comes back in R11 and is stored even when the request failed, so a caller must
// look at the returned status before using it.
uint64_t port_request(uint32_t size, bool write, uint16_t port, uint64_t value, uint64_t *read) {
    tdcall_record r;
    mem_fill(&r, 0, sizeof r);
    r.r10 = 0;
    r.r11 = TDVMCALL_EXIT_IO;
    r.r12 = size;
    r.r13 = write ? 1 : 0;
    r.r14 = port;
    r.r15 = write ? value : 0;
    const uint64_t status = tdvmcall_issue(&r);
    if (read)
        *read = r.r11;
    return status;
}

// The level shares RCX with the address, whose low bits must therefore be zero: a 2 MiB page at
// 0x40200000 is passed as 0x40200001.
bool accept_one(uint64_t address, uint64_t level) {
    tdcall_record r;
    mem_fill(&r, 0, sizeof r);
    r.rcx = address | level;
    return tdcall_plain(TDG_MEM_PAGE_ACCEPT, &r) == 0;
}

} // namespace

uint64_t tdcall_plain(uint64_t leaf, tdcall_record *record) { return tdcall(leaf, registers(record), 6, 0); }
uint64_t tdcall_with_output(uint64_t leaf, tdcall_record *record) { return tdcall(leaf, registers(record), 6, 6); }
uint64_t tdcall_full_regs(uint64_t leaf, tdcall_record *record) { return tdcall(leaf, registers(record), 13, 13); }

// Two results are kept apart: a TDCALL that itself fails never returns to the caller, while R10,
// the answer to the request, is handed back for the caller to judge. RCX is overwritten with the
// register mask.
uint64_t tdvmcall_issue(tdcall_record *record) {
    record->rcx = TDVMCALL_EXPOSE_REGS;
    if (tdcall_full_regs(TDG_VP_VMCALL, record) != 0)
        tdvmcall_fault_halt();
    return record->r10;
}

void tdvmcall_fault_halt() {
    // The console may itself go through TDVMCALL: once broken, the port accessors stop calling
    // the module, so the message below reaches only what needs no hypercall (the screen).
    if (tdvmcall_broken)
        cpu_halt_forever();
    tdvmcall_broken = true;
    boot_fatal("TDVMCALL failed. TDX module bug?");
}

uint8_t tdx_port_read8(uint16_t port) {
    if (tdvmcall_broken)
        return 0xff;
    uint64_t value = 0;
    return port_request(1, false, port, 0, &value) == 0 ? (uint8_t)value : 0xff;
}

void tdx_port_write8(uint8_t value, uint16_t port) {
    if (!tdvmcall_broken)
        (void)port_request(1, true, port, value, nullptr); // the request status is not examined
}

void tdx_port_write16(uint16_t value, uint16_t port) {
    if (!tdvmcall_broken)
        (void)port_request(2, true, port, value, nullptr);
}

bool tdx_signature_present() {
    uint32_t a, b, c, d;
    cpuid_query(0x21, 0, &a, &b, &c, &d);
    char id[12];
    mem_copy(id, &b, 4);
    mem_copy(id + 4, &d, 4);
    mem_copy(id + 8, &c, 4);
    return mem_compare(id, "IntelTDX    ", 12) == 0;
}

void tdx_guest_detect() {
    if (!tdx_signature_present())
        return;
    port_io_table.read8 = tdx_port_read8;
    port_io_table.write8 = tdx_port_write8;
    port_io_table.write16 = tdx_port_write16;
}

// Tries the largest page that alignment and remaining length allow, and falls to the next size
// when acceptance is refused. From 0x3fe00000 to 0x80001000 that can be one 2 MiB, one 1 GiB and
// one 4 KiB page. False may leave earlier pages accepted; an empty range gives true.
bool tdx_accept_range(uint64_t start, uint64_t end) {
    while (start < end) {
        const uint64_t remaining = end - start;
        if (!(start & (PAGE_1G_SIZE - 1)) && remaining > PAGE_1G_SIZE - 1 && accept_one(start, TDX_PAGE_1G)) {
            start += PAGE_1G_SIZE;
            continue;
        }
        if (!(start & (PAGE_2M_SIZE - 1)) && remaining > PAGE_2M_SIZE - 1 && accept_one(start, TDX_PAGE_2M)) {
            start += PAGE_2M_SIZE;
            continue;
        }
        if (!(start & 0xfff) && remaining > 0xfff && accept_one(start, TDX_PAGE_4K)) {
            start += 0x1000;
            continue;
        }
        return false;
    }
    return true;
}

namespace {

// The unpacking side's own bounded formatter for its fatal messages (it runs on the boot-protocol
// path too, where there is no EFI stub): %s, %c, %d and %i, %u, %x and %%, each integer of int
// width or, with l, ll or z, 64 bits. At most size - 1 characters are stored, always terminated; an
// unknown conversion ends the text there.
struct fatal_text {
    char *buffer;
    size_t size, length;
    void put(char c) {
        if (length + 1 < size)
            buffer[length++] = c;
    }
};

void put_unsigned(fatal_text *out, uint64_t value, uint32_t base) {
    char digits[20];
    uint32_t n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value);
    while (n)
        out->put(digits[--n]);
}

void format_fatal(char *buffer, size_t size, const char *format, va_list args) {
    fatal_text out{buffer, size, 0};
    for (const char *p = format; *p; p++) {
        if (*p != '%') {
            out.put(*p);
            continue;
        }
        p++;
        bool wide = false;
        while (*p == 'l' || *p == 'z') {
            wide = true;
            p++;
        }
        if (*p == 's') {
            const char *text = va_arg(args, const char *);
            for (const char *t = text ? text : "(null)"; *t; t++)
                out.put(*t);
        } else if (*p == 'c') {
            out.put((char)va_arg(args, int));
        } else if (*p == 'd' || *p == 'i') {
            const int64_t v = wide ? va_arg(args, int64_t) : va_arg(args, int32_t);
            if (v < 0)
                out.put('-');
            put_unsigned(&out, v < 0 ? 0 - (uint64_t)v : (uint64_t)v, 10);
        } else if (*p == 'u' || *p == 'x') {
            const uint64_t v = wide ? va_arg(args, uint64_t) : va_arg(args, uint32_t);
            put_unsigned(&out, v, *p == 'u' ? 10 : 16);
        } else if (*p == '%') {
            out.put('%');
        } else {
            break;
        }
    }
    if (size)
        buffer[out.length] = 0;
}

} // namespace

void fatal_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    format_fatal(fatal_buffer, sizeof fatal_buffer, format, args); // a longer text is cut
    va_end(args);
    const size_t n = string_length(fatal_buffer);
    if (n && fatal_buffer[n - 1] == '\n')
        fatal_buffer[n - 1] = 0;
    boot_fatal(fatal_buffer);
}
