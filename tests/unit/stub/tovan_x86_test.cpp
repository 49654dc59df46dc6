// Kernel start through the 64-bit EFI handover entry: header checks, placement below 4 GiB, the
// boot-parameter page, the 8-bit command line and the clean-up when the entry returns.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fake-firmware.h"
#include "log.h"
#include "tovan_x86.h"
#include "util.h"

namespace {

void put16(uint8_t *b, size_t off, uint16_t v) {
    std::memcpy(b + off, &v, 2);
}
void put32(uint8_t *b, size_t off, uint32_t v) {
    std::memcpy(b + off, &v, 4);
}
uint32_t get32(const uint8_t *b, size_t off) {
    uint32_t v;
    std::memcpy(&v, b + off, 4);
    return v;
}

// A kernel image carrying only what the handover path reads. Every other byte holds a pattern, so
// the page shows which bytes were copied (the loader fields of the header included).
struct KernelSpec {
    size_t size = 0x3000;
    uint8_t setup_sectors = 3;
    uint8_t header_length = 0x6a;
    uint16_t version = 0x20f;
    uint16_t xlf = 0x7f;
    uint8_t relocatable = 1;
    uint32_t cmdline_limit = 0x7ff;
    uint32_t handover_offset = 0x100;
};

void fill_kernel(uint8_t *b, const KernelSpec &s) {
    for (size_t i = 0; i < s.size; i++)
        b[i] = (uint8_t)(i * 7 + 3);
    b[0x1f1] = s.setup_sectors;
    put16(b, 0x1fe, 0xaa55);
    b[0x200] = 0xeb;
    b[0x201] = s.header_length;
    std::memcpy(b + 0x202, "HdrS", 4);
    put16(b, 0x206, s.version);
    b[0x234] = s.relocatable;
    put16(b, 0x236, s.xlf);
    put32(b, 0x238, s.cmdline_limit);
    put32(b, 0x264, s.handover_offset);
}

// Offset of the 64-bit handover entry as the page describes it.
uint64_t entry_offset(const KernelSpec &s) {
    uint64_t sectors = s.setup_sectors ? s.setup_sectors : 4;
    uint64_t handover = s.header_length + 0x202 >= 0x268 ? s.handover_offset : 0;
    return (sectors + 1) * 512 + handover + 512;
}

// Memory below 4 GiB outside the fake firmware's arena, for kernels and initrds that may stay put.
struct LowBuffer {
    uint8_t *data = nullptr;
    size_t size = 0;
    explicit LowBuffer(size_t n) : size(n) {
        void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (p != MAP_FAILED)
            data = (uint8_t *)p;
    }
    ~LowBuffer() {
        if (data)
            munmap(data, size);
    }
};

// What the "kernel" saw when its entry was called.
struct Entered {
    int calls = 0;
    uint64_t entry = 0;
    EFI_HANDLE image = nullptr;
    EFI_SYSTEM_TABLE *system_table = nullptr;
    uint64_t page_address = 0;
    std::vector<uint8_t> page;
    std::string cmdline;     // NUL-terminated text at the page's command-line address
    uint64_t stalled = 0;    // microseconds stalled before the entry
    uint32_t pending = 0;    // log_pending_count at the entry
    std::vector<fake::PageRange> live_pages;
    // Bytes of the kernel and the initrd where the page says they are.
    uint64_t kernel_offset = 0;   // the entry offset, to find the kernel's address
    size_t kernel_span = 0;
    std::vector<uint8_t> kernel;
    std::vector<uint8_t> initrd;
} entered;

void record_entry(handover_entry_t entry, EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table, void *boot_params) {
    entered.calls++;
    entered.entry = (uintptr_t)entry;
    entered.image = image;
    entered.system_table = system_table;
    entered.page_address = (uintptr_t)boot_params;
    const uint8_t *page = (const uint8_t *)boot_params;
    entered.page.assign(page, page + 4096);
    uint64_t cl = get32(page, 0x228) | (uint64_t)get32(page, 0x0c8) << 32;
    entered.cmdline = cl ? std::string((const char *)(uintptr_t)cl) : std::string("<none>");
    entered.stalled = fake::current()->stalled_total();
    entered.pending = log_pending_count;
    entered.live_pages = fake::current()->live_pages();
    const uint8_t *kernel = (const uint8_t *)(uintptr_t)(entered.entry - entered.kernel_offset);
    entered.kernel.assign(kernel, kernel + entered.kernel_span);
    uint64_t ia = get32(page, 0x218) | (uint64_t)get32(page, 0x0c0) << 32;
    uint64_t is = get32(page, 0x21c) | (uint64_t)get32(page, 0x0c4) << 32;
    if (ia)
        entered.initrd.assign((const uint8_t *)(uintptr_t)ia, (const uint8_t *)(uintptr_t)ia + is);
}

// The page the handover path must hand over, built from the image by the rules of the protocol.
std::vector<uint8_t> expected_page(const uint8_t *image, uint64_t kernel_address, uint64_t cmdline_address,
                                   uint64_t initrd_address, uint64_t initrd_size) {
    std::vector<uint8_t> p(4096, 0);
    size_t end = 0x202 + image[0x201];
    std::memcpy(p.data() + 0x1f1, image + 0x1f1, end - 0x1f1);
    p[0x210] = 0xff;
    if (p[0x1f1] == 0)
        p[0x1f1] = 4;
    put32(p.data(), 0x214, (uint32_t)(kernel_address + (p[0x1f1] + 1) * 512));
    put32(p.data(), 0x218, (uint32_t)initrd_address);
    put32(p.data(), 0x0c0, (uint32_t)(initrd_address >> 32));
    put32(p.data(), 0x21c, (uint32_t)initrd_size);
    put32(p.data(), 0x0c4, (uint32_t)(initrd_size >> 32));
    put32(p.data(), 0x228, (uint32_t)cmdline_address);
    put32(p.data(), 0x0c8, (uint32_t)(cmdline_address >> 32));
    return p;
}

// First differing offset, for readable failures.
std::string first_difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        if (a[i] != b[i]) {
            char s[64];
            snprintf(s, sizeof(s), "offset 0x%zx: 0x%02x, expected 0x%02x", i, a[i], b[i]);
            return s;
        }
    return a.size() == b.size() ? "" : "sizes differ";
}

struct Allocation {
    uint64_t limit;   // the address the caller passed: the maximum, or 0 for any pages
    uint64_t pages;
    uint32_t memory_type;
};

class HandoverTest : public testing::Test {
protected:
    fake::Firmware fw;
    KernelSpec spec;
    std::vector<uint8_t> kernel;   // host heap: above 4 GiB
    std::vector<Allocation> allocations;
    decltype(handover_entry_call) saved_call = handover_entry_call;

    void SetUp() override {
        fw.bind(ST, BS, RT);
        entered = Entered{};
        handover_entry_call = record_entry;
        log_pending_count = 0;
        fw.fail_when(fake::Call::AllocatePages, EFI_SUCCESS, [this](const fake::CallContext &c) {
            allocations.push_back({ c.address, c.size, c.memory_type });
            return false;
        });
    }
    void TearDown() override {
        handover_entry_call = saved_call;
    }

    std::vector<uint8_t> &make_kernel() {
        kernel.assign(spec.size, 0);
        fill_kernel(kernel.data(), spec);
        return kernel;
    }

    EFI_STATUS run(uint8_t *image, size_t length, const CHAR16 *cmdline, const struct iovec &initrd,
                   size_t size_of_image) {
        entered.kernel_offset = entry_offset(spec);
        entered.kernel_span = size_of_image > length ? size_of_image : length;
        struct iovec k = { image, length };
        return tovan_exec_efi_handover(fw.image, cmdline, &k, &initrd, size_of_image);
    }
    EFI_STATUS run(const CHAR16 *cmdline, const struct iovec &initrd = {}) {
        make_kernel();
        return run(kernel.data(), kernel.size(), cmdline, initrd, kernel.size());
    }

    uint64_t kernel_address() const {
        return entered.entry - entry_offset(spec);
    }
    const fake::PageRange *live_range(uint64_t address) const {
        for (auto &r : entered.live_pages)
            if (r.address == address)
                return &r;
        return nullptr;
    }
};

TEST_F(HandoverTest, PageAndCopiesForKernelAndInitrdAbove4G) {
    // Without bit 1 of the extended load flags everything has to lie below 4 GiB.
    spec.xlf = 0x08;
    std::vector<uint8_t> initrd = { 1, 2, 3, 4, 5 };
    log_pending_count = 3;

    EFI_STATUS r = run(nullptr, { initrd.data(), initrd.size() });
    ASSERT_GT((uintptr_t)kernel.data(), UINT64_C(0xFFFFFFFF)) << "the host heap lies above 4 GiB";

    EXPECT_EQ(r, EFI_LOAD_ERROR) << "an entry that returns is a failed start";
    ASSERT_EQ(entered.calls, 1);
    EXPECT_EQ(entered.image, fw.image);
    EXPECT_EQ(entered.system_table, ST);
    EXPECT_EQ(entered.stalled, 3 * 2500000u) << "the log pause comes before the start";
    EXPECT_EQ(entered.pending, 0u);

    // The kernel was copied below 4 GiB, into loader code pages, and runs there.
    uint64_t ka = kernel_address();
    ASSERT_NE(ka, (uintptr_t)kernel.data());
    EXPECT_LE(ka + kernel.size(), UINT64_C(0x100000000));
    EXPECT_EQ(entered.kernel, kernel);
    const fake::PageRange *kr = live_range(ka);
    ASSERT_TRUE(kr);
    EXPECT_EQ(kr->type, EfiLoaderCode);
    EXPECT_EQ(kr->pages, 3u);

    // The initrd was copied below 4 GiB too.
    uint64_t ia = get32(entered.page.data(), 0x218);
    EXPECT_EQ(get32(entered.page.data(), 0x0c0), 0u);
    EXPECT_EQ(entered.initrd, initrd);
    EXPECT_NE(ia, (uintptr_t)initrd.data());
    ASSERT_TRUE(live_range(ia));
    EXPECT_EQ(live_range(ia)->type, EfiLoaderData);

    // The page: header copy, loader id and the loader fields, nothing else.
    EXPECT_EQ(entered.page, expected_page(kernel.data(), ka, 0, ia, initrd.size()))
            << first_difference(entered.page, expected_page(kernel.data(), ka, 0, ia, initrd.size()));
    EXPECT_EQ(live_range(entered.page_address)->type, EfiLoaderData);
    EXPECT_LE(entered.page_address, UINT64_C(0xFFFFF000));

    // Every allocation asked for pages at or below 0xFFFFFFFF: kernel, initrd, page.
    ASSERT_EQ(allocations.size(), 3u);
    for (auto &a : allocations)
        EXPECT_EQ(a.limit, UINT64_C(0xFFFFFFFF));

    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
    EXPECT_EQ(fw.console_utf8(), "") << "a returning entry has no message";
}

TEST_F(HandoverTest, InitrdAbove4GStaysWhenTheKernelAllowsIt) {
    std::vector<uint8_t> initrd(0x1800, 0x5a);
    ASSERT_GT((uintptr_t)initrd.data(), UINT64_C(0xFFFFFFFF)) << "the host heap lies above 4 GiB";

    EXPECT_EQ(run(u"quiet", { initrd.data(), initrd.size() }), EFI_LOAD_ERROR);
    ASSERT_EQ(entered.calls, 1);
    uint64_t ia = (uintptr_t)initrd.data();
    uint64_t cl = get32(entered.page.data(), 0x228) | (uint64_t)get32(entered.page.data(), 0x0c8) << 32;
    EXPECT_EQ(entered.page, expected_page(kernel.data(), kernel_address(), cl, ia, initrd.size()))
            << first_difference(entered.page, expected_page(kernel.data(), kernel_address(), cl, ia, initrd.size()));
    EXPECT_NE(get32(entered.page.data(), 0x0c0), 0u);
    EXPECT_EQ(entered.cmdline, "quiet");
    // Kernel copy (below 4 GiB), page and command line anywhere: no initrd copy.
    ASSERT_EQ(allocations.size(), 3u);
    EXPECT_EQ(allocations[0].limit, UINT64_C(0xFFFFFFFF));
    EXPECT_EQ(allocations[1].limit, 0u);
    EXPECT_EQ(allocations[2].limit, 0u);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(HandoverTest, KernelBelow4GRunsInPlaceUnlessShorterThanItsImage) {
    LowBuffer low(0x4000);
    ASSERT_TRUE(low.data);
    fill_kernel(low.data, spec);

    // Length equals SizeOfImage: the kernel runs where it lies; only the page is allocated.
    struct iovec none = {};
    EXPECT_EQ(run(low.data, spec.size, nullptr, none, spec.size), EFI_LOAD_ERROR);
    ASSERT_EQ(entered.calls, 1);
    EXPECT_EQ(kernel_address(), (uintptr_t)low.data);
    EXPECT_EQ(get32(entered.page.data(), 0x214), (uint32_t)((uintptr_t)low.data + 4 * 512));
    EXPECT_EQ(allocations.size(), 1u);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();

    // SizeOfImage beyond the length: copied, with zeros up to SizeOfImage.
    entered = Entered{};
    allocations.clear();
    const size_t size_of_image = 0x3800;
    EXPECT_EQ(run(low.data, spec.size, nullptr, none, size_of_image), EFI_LOAD_ERROR);
    ASSERT_EQ(entered.calls, 1);
    EXPECT_NE(kernel_address(), (uintptr_t)low.data);
    std::vector<uint8_t> want(low.data, low.data + spec.size);
    want.resize(size_of_image, 0);
    EXPECT_EQ(entered.kernel, want);
    ASSERT_TRUE(live_range(kernel_address()));
    EXPECT_EQ(live_range(kernel_address())->pages, 4u);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(HandoverTest, EntryFromTheHeaderCopy) {
    struct Case {
        const char *what;
        uint8_t setup_sectors;
        uint8_t header_length;
    } cases[] = {
        { "setup sector count 0 counts as 4", 0, 0x6a },
        { "header of 0x11 bytes: no handover offset in the copy", 7, 0 },
        { "longer header copied as announced", 2, 0xff },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        entered = Entered{};
        spec.setup_sectors = c.setup_sectors;
        spec.header_length = c.header_length;
        EXPECT_EQ(run(nullptr), EFI_LOAD_ERROR);
        ASSERT_EQ(entered.calls, 1);
        uint64_t ka = kernel_address();
        EXPECT_EQ(entered.page, expected_page(kernel.data(), ka, 0, 0, 0))
                << first_difference(entered.page, expected_page(kernel.data(), ka, 0, 0, 0));
        // The entry lies where the protocol puts it, relative to the kernel's copy.
        EXPECT_EQ(entered.entry - ka, entry_offset(spec));
    }
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(HandoverTest, CommandLineConversion) {
    struct Case {
        const char *what;
        std::u16string text;
        uint32_t limit;
        std::string want;
        uint64_t pages;
    } cases[] = {
        { "plain", u"root=/dev/vda1 console=ttyS0", 0x7ff, "root=/dev/vda1 console=ttyS0", 1 },
        { "cut at the limit", u"root=/dev/vda1", 4, "root", 1 },
        { "limit 0", u"quiet", 0, "", 1 },
        { "empty", u"", 0x7ff, "", 1 },
        { "outside ASCII becomes a blank", u"a\u00e9b\u007fc\u0001d\u0100", 0x7ff, "a b c\x01" "d ", 1 },
        { "a full page of text needs a second page", std::u16string(4096, u'x'), 0x10000, std::string(4096, 'x'), 2 },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        entered = Entered{};
        allocations.clear();
        spec.cmdline_limit = c.limit;
        EXPECT_EQ(run(c.text.c_str()), EFI_LOAD_ERROR);
        ASSERT_EQ(entered.calls, 1);
        EXPECT_EQ(entered.cmdline, c.want);
        uint64_t cl = get32(entered.page.data(), 0x228) | (uint64_t)get32(entered.page.data(), 0x0c8) << 32;
        const fake::PageRange *r = live_range(cl);
        ASSERT_TRUE(r) << "the text starts its own pages";
        EXPECT_EQ(r->pages, c.pages);
        EXPECT_EQ(r->type, EfiLoaderData);
        EXPECT_EQ(allocations.back().limit, 0u) << "above 4 GiB allowed: any pages";
    }
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(HandoverTest, CommandLineBelowTheLowLimitWithoutAbove4G) {
    // This fake firmware has no memory below 0xA0000, so the allocation that asks for it is the
    // fatal one; the record of the requests shows the limit.
    spec.xlf = 0x08;
    EXPECT_EXIT(
            {
                fw.fail_when(fake::Call::AllocatePages, EFI_SUCCESS, [](const fake::CallContext &c) {
                    fprintf(stderr, "pages %llu at most 0x%llx\n", (unsigned long long)c.size,
                            (unsigned long long)c.address);
                    return false;
                });
                run(u"quiet");
            },
            testing::ExitedWithCode(fake::kHaltExitCode),
            "pages 1 at most 0xa0000(.|\n)*BS->AllocatePages\\(type, memory_type, n_pages, &addr\\) == EFI_SUCCESS");
}

TEST_F(HandoverTest, HeaderRefusals) {
    struct Case {
        const char *what;
        void (*change)(std::vector<uint8_t> &k);
        EFI_STATUS status;
        const char *message;   // null: no message
    } cases[] = {
        { "shorter than 4096 bytes", [](std::vector<uint8_t> &k) { k.resize(4095); }, EFI_LOAD_ERROR,
          nullptr },
        { "no HdrS", [](std::vector<uint8_t> &k) { k[0x205] = 's'; }, EFI_UNSUPPORTED,
          "Unsupported kernel image." },
        { "no boot signature", [](std::vector<uint8_t> &k) { k[0x1fe] = 0; }, EFI_UNSUPPORTED,
          "Unsupported kernel image." },
        { "protocol 2.10", [](std::vector<uint8_t> &k) { put16(k.data(), 0x206, 0x20a); },
          EFI_UNSUPPORTED, "Kernel too old." },
        { "not relocatable", [](std::vector<uint8_t> &k) { k[0x234] = 0; }, EFI_UNSUPPORTED,
          "Kernel is not relocatable." },
        { "protocol 2.12 without the handover flag",
          [](std::vector<uint8_t> &k) {
              put16(k.data(), 0x206, 0x20c);
              put16(k.data(), 0x236, 0);
          },
          EFI_UNSUPPORTED, "Kernel does not support EFI handover protocol." },
        { "handover entry past the kernel's end",
          [](std::vector<uint8_t> &k) { put32(k.data(), 0x264, 0xfffffff0); }, EFI_LOAD_ERROR,
          "Kernel handover entry lies outside the kernel image." },
        { "handover entry on the byte after the kernel",
          [](std::vector<uint8_t> &k) { put32(k.data(), 0x264, (uint32_t)(k.size() - 0x800 - 0x200)); },
          EFI_LOAD_ERROR, "Kernel handover entry lies outside the kernel image." },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        fw.con_out.reset_record();
        make_kernel();
        c.change(kernel);
        EXPECT_EQ(run(kernel.data(), kernel.size(), u"x", {}, kernel.size()), c.status);
        std::string out = fw.console_utf8();
        if (c.message)
            EXPECT_NE(out.find(std::string("src/boot/tovan_x86.cpp:")), std::string::npos) << out;
        if (c.message)
            EXPECT_NE(out.find(std::string("@tovan_exec_efi_handover: ") + c.message), std::string::npos) << out;
        else
            EXPECT_EQ(out, "");
    }
    EXPECT_EQ(entered.calls, 0);
    EXPECT_TRUE(allocations.empty()) << "nothing is allocated before the checks pass";
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(HandoverTest, Protocol211StartsWithoutReadingTheLoadFlags) {
    // 2.11 knows no extended load flags: whatever the bytes hold, everything stays below 4 GiB.
    spec.version = 0x20b;
    spec.xlf = 0;
    std::vector<uint8_t> initrd = { 7, 7 };
    EXPECT_EQ(run(nullptr, { initrd.data(), initrd.size() }), EFI_LOAD_ERROR);
    ASSERT_EQ(entered.calls, 1);
    EXPECT_EQ(entered.initrd, initrd);
    EXPECT_EQ(get32(entered.page.data(), 0x0c0), 0u) << "initrd copied below 4 GiB";
    ASSERT_EQ(allocations.size(), 3u);
    EXPECT_EQ(allocations[2].limit, UINT64_C(0xFFFFFFFF)) << "page below 4 GiB";

    // With the flags set, version 2.11 still does not take them into account.
    entered = Entered{};
    allocations.clear();
    spec.xlf = 0x7f;
    EXPECT_EQ(run(nullptr, { initrd.data(), initrd.size() }), EFI_LOAD_ERROR);
    EXPECT_EQ(get32(entered.page.data(), 0x0c0), 0u);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(HandoverTest, RequiredArguments) {
    make_kernel();
    struct iovec k = { kernel.data(), kernel.size() }, empty_kernel = { nullptr, 0 };
    struct iovec bad_initrd = { nullptr, 3 }, none = {};
    // (void): the call halts, so there is no result to look at.
    EXPECT_EXIT((void)tovan_exec_efi_handover(fw.image, nullptr, &empty_kernel, &none, 0),
                testing::ExitedWithCode(fake::kHaltExitCode), "Assertion 'iovec_is_set\\(kernel\\)' failed");
    EXPECT_EXIT((void)tovan_exec_efi_handover(fw.image, nullptr, &k, &bad_initrd, 0),
                testing::ExitedWithCode(fake::kHaltExitCode), "Assertion 'iovec_is_valid\\(initrd\\)' failed");
}

} // namespace
