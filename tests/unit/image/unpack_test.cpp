// The unpacking core: decompression, segment layout, relocation, the error reports, the bump heap.
// Payloads are made by the build tool's own compressor and relocation-list writer, so these tests
// also hold the producer and the consumer of the format together.
#include <gtest/gtest.h>

#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <zstd.h>
#include <zstd_errors.h>

#include "early-console.h"
#include "kernel-payload.h"
#include "mock-ports.h"
#include "unpack.h"

namespace {

constexpr uint64_t MiB = 1 << 20;
// This is the address the kernel is linked for. Image offsets and relocation deltas in these tests
// are measured from it.
constexpr uint64_t BASE = KERNEL_PREFERRED_ADDRESS;

// ---------------------------------------------------------------- observing boot_fatal
// On the host boot_fatal prints through the early console and aborts; the trap catches the abort
// and returns the console text.
sigjmp_buf fatal_jump;
// The handler has to jump away: once a SIGABRT handler returns, abort() ends the process anyway.
void on_abort(int) { siglongjmp(fatal_jump, 1); }

// While it lives, port writes go to the mock and SIGABRT goes to on_abort; the destructor restores
// both the handler and the console state.
struct FatalTrap {
    MockPorts ports;
    struct sigaction saved {};
    FatalTrap() {
        early_console = {};
        // 0x3f8 is the conventional first PC serial port; the fatal text is collected from the
        // bytes written to it.
        early_console.serial_base = 0x3f8;
        // Offset 5 is the line status register. With this bit set, a writer that polls for room
        // can send each byte at once.
        ports.registers[0x3f8 + 5] = 0x20;  // transmitter empty
        struct sigaction sa {};
        sa.sa_handler = on_abort;
        sigaction(SIGABRT, &sa, &saved);
    }
    ~FatalTrap() {
        sigaction(SIGABRT, &saved, nullptr);
        early_console = {};
    }
    // The serial line writes "\r\n" for "\n".
    std::string text() const {
        // Dropping the carriage returns lets the tests compare with the message as it was written
        // in the source.
        std::string t;
        for (char c : ports.written_to(0x3f8))
            if (c != '\r')
                t += c;
        return t;
    }
};

// Runs `body`; returns the fatal message (without the console's framing) or "" when it returned.
template <typename F> std::string fatal_message_of(F body) {
    // The trap belongs to this frame, so it is still alive after the jump. Objects inside body are
    // skipped by the jump without their destructors, and for that reason callers keep the output
    // buffer outside the lambda.
    FatalTrap trap;
    // The nonzero argument saves the signal mask. SIGABRT is blocked while its handler runs, and
    // the jump must unblock it or the next fatal case could not be caught.
    if (sigsetjmp(fatal_jump, 1) == 0) {
        body();
        return "";
    }
    // Reached only through the jump, when body ended in an abort.
    std::string t = trap.text();
    const std::string tail = "\n\n -- System halted";
    EXPECT_TRUE(t.size() > tail.size() + 2 && t.compare(0, 2, "\n\n") == 0 &&
                t.compare(t.size() - tail.size(), tail.size(), tail) == 0)
        << t;
    // Removes the two leading newlines and the tail, so "\n\nX\n\n -- System halted" becomes "X".
    // The size test keeps the unsigned subtraction from wrapping; text too short for the framing
    // is returned whole.
    return t.size() > tail.size() + 2 ? t.substr(2, t.size() - tail.size() - 2) : t;
}

// ---------------------------------------------------------------- the error function
std::vector<std::string> reported;
// The error callback takes only a message and no context, so the reports collect in a global list
// that SetUp clears.
void record_error(const char *message) { reported.push_back(message); }

// ---------------------------------------------------------------- building kernels
void put(std::vector<uint8_t> &b, size_t at, uint64_t v, int n) {
    // The buffer grows with zeros when a field lies past its end, so fields can be written in any
    // order.
    if (b.size() < at + n)
        b.resize(at + n);
    // Stores the low n bytes in little-endian order: the value 0x1234 with n = 2 becomes 34 12.
    for (int i = 0; i < n; i++)
        b[at + i] = uint8_t(v >> (8 * i));
}
// Reads n little-endian bytes, at most 8, starting from the highest; the result is zero-extended.
uint64_t get(const uint8_t *p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}
// The relocation entry naming offset `site` of the laid-out image.
uint32_t entry_for(uint64_t site) { return uint32_t(0xffffffff81000000ull + site); }

// The default type 1 is a loadable segment. Size in the file and size in memory are both taken
// from bytes, so these kernels have no zero-filled tail.
struct Segment {
    uint32_t type = 1;
    uint64_t offset = 0, paddr = 0, align = 2 * MiB;
    std::vector<uint8_t> bytes;
};

// Describes a small ELF64 kernel that data() turns into a file; tests change a field to get a
// malformed or unusual one.
struct Kernel {
    uint64_t entry = BASE + 0x40;
    uint64_t phoff = 64;
    // Setting a count separately lets a header claim more or fewer entries than were written.
    int32_t phnum = -1;  // -1: the number of segments
    std::vector<Segment> segments;
    tovan::relocation_list_set relocs;
    // memory_size and relocation_limit are not stored in the file; they travel beside it in
    // unpack_source.
    uint64_t memory_size = 6 * MiB;
    uint64_t relocation_limit = 5 * MiB;
    bool magic = true;

    // The result is the 64-byte ELF header, the program headers, the segment bytes at their
    // offsets and, at the very end, the relocation lists.
    std::vector<uint8_t> data() const {
        std::vector<uint8_t> d(64, 0);
        if (magic)
            memcpy(d.data(), "\x7f" "ELF\x02\x01\x01", 7);
        // Offsets 0x18, 0x20 and 0x38 of an ELF64 header hold the entry point, the position of the
        // program headers and their number.
        put(d, 0x18, entry, 8);
        put(d, 0x20, phoff, 8);
        put(d, 0x38, phnum < 0 ? segments.size() : uint32_t(phnum), 2);
        for (size_t i = 0; i < segments.size(); i++) {
            const Segment &s = segments[i];
            // An ELF64 program header is 56 bytes long; the flags at offset 4 stay zero here.
            size_t ph = phoff + i * 56;
            put(d, ph, s.type, 4);
            put(d, ph + 8, s.offset, 8);
            put(d, ph + 0x10, 0xffffffff80000000ull + s.paddr, 8);
            put(d, ph + 0x18, s.paddr, 8);
            put(d, ph + 0x20, s.bytes.size(), 8);
            put(d, ph + 0x28, s.bytes.size(), 8);
            put(d, ph + 0x30, s.align, 8);
        }
        // Segments are written in table order, so where two file ranges overlap the later
        // segment's bytes win.
        for (const Segment &s : segments) {
            if (d.size() < s.offset + s.bytes.size())
                d.resize(s.offset + s.bytes.size());
            std::copy(s.bytes.begin(), s.bytes.end(), d.begin() + s.offset);
        }
        // The lists follow the last file byte directly, so where they start depends on the
        // segments in front of them.
        std::vector<uint8_t> tail = tovan::relocation_tail(relocs);
        d.insert(d.end(), tail.begin(), tail.end());
        return d;
    }
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    // Multiplying by 131 alone repeats every 256 bytes. Adding i >> 9 shifts the values every 512
    // bytes, so a copy misplaced by 512 bytes still differs.
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(i * 131 + seed + (i >> 9));
    return v;
}

// A compressor failure is recorded as a test failure and gives an empty payload, not a crash.
std::vector<uint8_t> compress(const std::vector<uint8_t> &data) {
    std::string err;
    auto p = tovan::compress_payload(data, 3, &err);
    EXPECT_TRUE(p) << err;
    return p ? *p : std::vector<uint8_t>{};
}

// A 2 MiB-aligned output buffer of exactly the size the caller must reserve, so that the
// sanitiser sees any write beyond it.
struct Output {
    size_t size;
    uint8_t *bytes;
    Output(uint64_t data_size, uint64_t memory_size) {
        // The buffer first holds the decompressed file and then the laid-out kernel, so the larger
        // of the two decides.
        uint64_t need = std::max(data_size, memory_size);
        // Rounds up to whole 2 MiB: 5 MiB becomes 6 MiB, and 6 MiB stays as it is.
        size = (need + 2 * MiB - 1) & ~(2 * MiB - 1);
        bytes = static_cast<uint8_t *>(aligned_alloc(2 * MiB, size));
        // The filler is not zero, so bytes that were left unwritten do not pass for zeros.
        memset(bytes, 0xcc, size);
    }
    ~Output() { free(bytes); }
};

// The fixture gives each test a fresh boot heap and an empty error list. prepare() then builds the
// file, its payload and the source descriptor that unpack_and_place takes.
class Unpack : public ::testing::Test {
protected:
    void SetUp() override {
        reported.clear();
        // A next of 0 means that nothing has been allocated yet; the first allocation starts from
        // boot_heap.start.
        boot_heap = {};
        boot_heap.start = (uintptr_t)boot_heap_area;
        boot_heap.end = boot_heap.start + BOOT_HEAP_SIZE;
    }
    void TearDown() override { boot_heap = {}; }

    // source points into payload, so both live in the fixture. A test that assigns a new payload
    // must set the pointer and the length again.
    std::vector<uint8_t> data, payload;
    unpack_source source{};

    void prepare(const Kernel &k) {
        data = k.data();
        payload = compress(data);
        // The fields are the payload with its length, the size of the decompressed file, and the
        // two limits that the file itself does not carry.
        source = {payload.data(), uint32_t(payload.size()), uint32_t(data.size()), k.memory_size, k.relocation_limit};
    }
    // When the last live block is released, next returns to the start. A next that is still 0
    // fails the check, so it also proves that the heap was used.
    void expect_heap_settled() {
        EXPECT_EQ(boot_heap.live, 0);
        EXPECT_EQ(boot_heap.next, boot_heap.start);
    }
};

// Two segments, one moving down onto the header and one moving up, with fields that the
// relocation lists name.
Kernel two_segment_kernel() {
    Kernel k;
    // The core returns the entry as an offset from the link address, here 0x1230.
    k.entry = BASE + 0x1230;
    // The first segment moves down from file offset 0x1000 to 0, over the ELF header and program
    // headers. The second moves up from 0x6000 to 2 MiB.
    k.segments.push_back({1, 0x1000, BASE, 2 * MiB, pattern(0x5000, 1)});
    k.segments.push_back({1, 0x6000, BASE + 2 * MiB, 2 * MiB, pattern(0x3000, 2)});
    k.segments.push_back({4, 0x9000, BASE + 4 * MiB, 4, pattern(0x40, 3)});  // a note: never moved
    // The sites include the last field that fits each segment: 0x4ffc + 4 is the end of the first,
    // and 0x2ff8 + 8 the end of the second.
    k.relocs.list32 = {entry_for(0x10), entry_for(0x4ffc), entry_for(2 * MiB + 0x100)};
    k.relocs.list64 = {entry_for(0x20), entry_for(2 * MiB + 0x2ff8)};
    return k;
}

TEST_F(Unpack, LaysOutAndRelocatesForEveryDelta) {
    const Kernel k = two_segment_kernel();
    prepare(k);
    struct Case {
        const char *name;
        uint64_t virt;
    } cases[] = {
        {"unmoved", BASE},
        {"up by 2 MiB", BASE + 2 * MiB},
        {"down below the link address", 2 * MiB},
        {"32-bit fields wrap", BASE + 0x80000000ull + 0x70000000ull},
        {"high 64-bit delta", BASE + 0x123400000000ull},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new buffer, since unpacking destroys the file data that the layout
        // started from.
        Output out(data.size(), k.memory_size);
        ASSERT_EQ(unpack_and_place(source, out.bytes, c.virt, record_error), 0x1230);
        EXPECT_TRUE(reported.empty());
        expect_heap_settled();

        // Expected image: the segments at their destinations, then the patched fields.
        std::vector<uint8_t> want(out.bytes, out.bytes + out.size);
        for (const Segment &s : k.segments)
            if (s.type == 1)
                std::copy(s.bytes.begin(), s.bytes.end(), want.begin() + (s.paddr - BASE));
        // The difference is taken modulo 2^64. For an address below the link address it wraps, and
        // adding the wrapped value still subtracts the distance.
        const uint64_t delta = c.virt - BASE;
        for (uint32_t e : k.relocs.list32) {
            // Entries are sign-extended before the offset is added. The entry for site 0x10 is
            // 0x81000010, which reads as -0x7efffff0, and adding 0x7f000000 gives 0x10 again.
            uint64_t site = uint64_t(int64_t(int32_t(e)) + 0x7f000000);
            const uint8_t *seg = nullptr;
            // The original value is taken from the segment's own bytes, because the field in the
            // output has already been patched.
            for (const Segment &s : k.segments)
                if (s.type == 1 && site >= s.paddr - BASE && site < s.paddr - BASE + s.bytes.size())
                    seg = &s.bytes[site - (s.paddr - BASE)];
            // A site outside the loadable segments would be a mistake in the test's lists, not in
            // the core.
            ASSERT_NE(seg, nullptr);
            // Sum and stored width are both 32 bits, so a carry is dropped.
            put(want, site, uint32_t(get(seg, 4) + uint32_t(delta)), 4);
        }
        for (uint32_t e : k.relocs.list64) {
            uint64_t site = uint64_t(int64_t(int32_t(e)) + 0x7f000000);
            const uint8_t *seg = nullptr;
            for (const Segment &s : k.segments)
                if (s.type == 1 && site >= s.paddr - BASE && site < s.paddr - BASE + s.bytes.size())
                    seg = &s.bytes[site - (s.paddr - BASE)];
            ASSERT_NE(seg, nullptr);
            put(want, site, get(seg, 8) + delta, 8);
        }
        // Segment bytes and patched fields (the rest of the buffer is the caller's).
        for (const Segment &s : k.segments) {
            // The note is not moved, so there is no destination to compare.
            if (s.type != 1)
                continue;
            uint64_t d = s.paddr - BASE;
            EXPECT_EQ(memcmp(out.bytes + d, want.data() + d, s.bytes.size()), 0) << "segment at " << d;
        }
        if (delta == 0)
            EXPECT_EQ(get(out.bytes + 0x10, 4), get(&k.segments[0].bytes[0x10], 4));
        // Applies to the fourth case only, since 0x80000000 + 0x70000000 is 0xf0000000.
        if (c.virt == BASE + 0xf0000000ull) {
            // 32-bit addition wraps instead of carrying into the neighbouring bytes.
            uint32_t before = uint32_t(get(&k.segments[0].bytes[0x10], 4));
            EXPECT_EQ(get(out.bytes + 0x10, 4), uint32_t(before + 0xf0000000u));
            // The field occupies 0x10 to 0x13, so a carry out of it would show in byte 0x14.
            EXPECT_EQ(out.bytes[0x14], k.segments[0].bytes[0x14]);
        }
    }
}

TEST_F(Unpack, UnmovedKernelNeverReadsTheRelocationLists) {
    // Entries far outside the kernel are harmless when nothing moves.
    Kernel k = two_segment_kernel();
    // These sites lie 1 GiB and more into an image of 6 MiB. Following either of them would end in
    // a fatal message or touch memory outside the buffer.
    k.relocs.list32 = {entry_for(0x40000000)};
    k.relocs.list64 = {entry_for(0x50000000)};
    prepare(k);
    Output out(data.size(), k.memory_size);
    EXPECT_EQ(fatal_message_of([&] { EXPECT_EQ(unpack_and_place(source, out.bytes, BASE, record_error), 0x1230); }), "");
}

TEST_F(Unpack, EmptyListsAndNoProgramHeaders) {
    Kernel k;
    k.entry = BASE + 0x100;
    // With a count of 0 there is no segment to move, and both relocation lists are empty although
    // the base differs from the link address.
    k.phnum = 0;
    prepare(k);
    Output out(data.size(), k.memory_size);
    EXPECT_EQ(unpack_and_place(source, out.bytes, BASE + 4 * MiB, record_error), 0x100);
    // Nothing moved: the decompressed data is still where it was written.
    EXPECT_EQ(memcmp(out.bytes, data.data(), data.size()), 0);
    expect_heap_settled();
}

TEST_F(Unpack, RelocationSitesAtAndBeyondTheLimit) {
    struct Case {
        const char *name;
        bool wide;
        int64_t site;  // offset from the limit
        bool accepted;
    } cases[] = {
        {"32-bit at the limit", false, 0, true},
        {"32-bit one past", false, 1, false},
        {"64-bit at the limit", true, 0, true},
        {"64-bit one past", true, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Kernel k;
        // The limit is 4 MiB - 8, the last place where an 8-byte field still fits into the 4 MiB
        // image.
        k.relocation_limit = 0x3ffff8;
        k.memory_size = 4 * MiB;
        // The segment covers the whole image with zeros, so the patched field equals the delta
        // itself.
        std::vector<uint8_t> bytes(0x400000, 0);
        k.segments.push_back({1, 0x200000, BASE, 2 * MiB, bytes});
        // The limit itself is an allowed site. One byte further, at 0x3ffff9, a 64-bit field would
        // reach 4 MiB + 1; the 32-bit field would still fit, but the same limit holds for it.
        const uint64_t site = k.relocation_limit + c.site;
        (c.wide ? k.relocs.list64 : k.relocs.list32).push_back(entry_for(site));
        prepare(k);
        Output out(data.size(), k.memory_size);
        // Only the fatal message counts here, not the result.
        std::string m = fatal_message_of([&] { (void)unpack_and_place(source, out.bytes, BASE + 2 * MiB, record_error); });
        if (c.accepted) {
            EXPECT_EQ(m, "");
            // A zero field moved by 2 MiB reads exactly 2 MiB, which proves that the relocation at
            // the limit was applied and not skipped.
            EXPECT_EQ(get(out.bytes + site, c.wide ? 8 : 4), 2 * MiB);
        } else {
            EXPECT_EQ(m, c.wide ? "64-bit relocation outside of kernel!\n" : "32-bit relocation outside of kernel!\n");
        }
    }
}

TEST_F(Unpack, MalformedKernelsAreFatal) {
    // Each edit breaks one property of the sound two-segment kernel. The entry 0x80ffff00, for
    // instance, sign-extends and decodes to -0x100, a site 256 bytes before the image.
    struct Case {
        const char *name;
        void (*edit)(Kernel &);
        // The layout cases use the link address; the cases about relocation sites or lists need a
        // moved base, because otherwise the lists are not read.
        uint64_t virt;
        const char *message;
    } cases[] = {
        {"no ELF magic", [](Kernel &k) { k.magic = false; }, BASE, "Kernel is not a valid ELF file"},
        {"loadable segment aligned to 4 KiB", [](Kernel &k) { k.segments[1].align = 0x1000; }, BASE,
         "Alignment of LOAD segment isn't multiple of 2MB"},
        {"program headers larger than the heap", [](Kernel &k) { k.phnum = 0xffff; }, BASE,
         "Failed to allocate space for phdrs"},
        {"program headers beyond the data", [](Kernel &k) { k.phoff = 0x10000000; }, BASE,
         "Kernel is not a valid ELF file"},
        {"segment source beyond the data", [](Kernel &k) { k.segments[1].offset = 0x7fffffffffff0000ull; },
         BASE, "LOAD segment outside of the kernel image"},
        {"segment below the link address", [](Kernel &k) { k.segments[1].paddr = BASE - 2 * MiB; }, BASE,
         "LOAD segment outside of the kernel image"},
        {"segment beyond the buffer", [](Kernel &k) { k.segments[1].paddr = BASE + 6 * MiB - 0x1000; }, BASE,
         "LOAD segment outside of the kernel image"},
        {"site below the image", [](Kernel &k) { k.relocs.list64.push_back(0x80ffff00u); }, BASE + 2 * MiB,
         "64-bit relocation outside of kernel!\n"},
        // Segments move in table order inside the one buffer, and the lists are read afterwards.
        {"segment moved over a later segment's file bytes", [](Kernel &k) { k.segments[0].paddr = BASE + 0x5000; },
         BASE, "LOAD segment moved over a later segment's data"},
        {"segment moved onto an earlier segment's destination", [](Kernel &k) { k.segments[1].paddr = BASE + 0x4000; },
         BASE, "LOAD segment overlaps an earlier segment in memory"},
        {"segment moved over the relocation lists (zeros: they read as empty)",
         [](Kernel &k) {
             // The lists begin after file offset 0x9040, where the note ends, and this segment
             // lands on 0x8000 to 0xb000. Being zeros, it would make the lists look empty, so
             // nothing later would reveal the loss.
             k.segments[1].paddr = BASE + 0x8000;
             k.segments[1].bytes.assign(0x3000, 0);
         },
         BASE + 2 * MiB, "LOAD segment moved over the relocation lists"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Kernel k = two_segment_kernel();
        c.edit(k);
        // Only the case with the far source offset gets here; data() would otherwise try to build
        // a file of that size.
        if (k.segments[1].offset > 0x10000000) {
            // Keep the data small: the header names the far offset, the bytes stay near.
            k.segments[1].offset = 0x6000;
            prepare(k);
            // Patches the file offset in the second program header: 64 bytes of ELF header, 56 of
            // the first entry, then 8 into the second.
            put(data, 64 + 56 + 8, 0x7fffffffffff0000ull, 8);
            // The edit keeps the length of the data, so output_length stays valid and only the
            // payload and its length are set again.
            payload = compress(data);
            source.payload = payload.data();
            source.input_length = uint32_t(payload.size());
        } else if (k.phoff > 0x1000000) {
            // The program headers are written at 64 as usual, and only the header field is then
            // changed to the far position.
            Kernel near = k;
            near.phoff = 64;
            prepare(near);
            put(data, 0x20, k.phoff, 8);
            payload = compress(data);
            source.payload = payload.data();
            source.input_length = uint32_t(payload.size());
        } else {
            prepare(k);
        }
        Output out(data.size(), k.memory_size);
        // Only the fatal message counts here, not the result.
        EXPECT_EQ(fatal_message_of([&] { (void)unpack_and_place(source, out.bytes, c.virt, record_error); }), c.message);
        EXPECT_TRUE(reported.empty());
        // The jump out of the fatal path skipped the core's releases, so the heap is put back by
        // hand for the next case.
        boot_heap.next = 0;
        boot_heap.live = 0;
    }
}

// A segment moved onto its own file bytes changes nothing, even where a later one's source lies
// inside them; and an unmoved kernel never reads the lists, so a segment over them is harmless.
TEST_F(Unpack, HarmlessOverlapsPass) {
    Kernel k = two_segment_kernel();
    // Destination and file offset are equal, so the move leaves the bytes, including the later
    // segment's source, as they are.
    k.segments[0].paddr = BASE + k.segments[0].offset;   // in place, over [0x1000, 0x6000)
    // The second segment's bytes overwrite the last 0x1000 bytes of the first in the file, so only
    // the second one's destination is compared below.
    k.segments[1].offset = 0x5000;                        // its file bytes begin inside those
    // The destination 0x8000 to 0xb000 covers the lists, which is allowed here only because the
    // kernel runs at its link address.
    k.segments[1].paddr = BASE + 0x8000;                  // and move over the lists
    k.entry = BASE + 0x1230;
    prepare(k);
    Output out(data.size(), k.memory_size);
    EXPECT_EQ(fatal_message_of([&] { EXPECT_EQ(unpack_and_place(source, out.bytes, BASE, record_error), 0x1230); }), "");
    EXPECT_EQ(memcmp(out.bytes + 0x8000, k.segments[1].bytes.data(), k.segments[1].bytes.size()), 0);
    expect_heap_settled();
}

TEST_F(Unpack, NonLoadableEntriesAndZeroAlignmentPass) {
    Kernel k = two_segment_kernel();
    // An alignment of 0 must pass the 2 MiB check, while 0x1000 is refused in the malformed cases.
    k.segments[0].align = 0;              // no alignment stated
    k.segments[2].align = 4;              // a note: never checked
    // The address 0 is below the link address and would be fatal for a loadable segment.
    k.segments[2].paddr = 0;              // nor placed
    prepare(k);
    Output out(data.size(), k.memory_size);
    EXPECT_EQ(fatal_message_of([&] { EXPECT_EQ(unpack_and_place(source, out.bytes, BASE, record_error), 0x1230); }), "");
    EXPECT_EQ(memcmp(out.bytes, k.segments[0].bytes.data(), k.segments[0].bytes.size()), 0);
}

// A segment lands byte for byte as an overlap-safe move puts it, whatever the distance and
// direction between its place in the file and its destination, and whatever its length.
TEST_F(Unpack, SegmentMovesAtEveryOverlap) {
    // The distances lie on both sides of 64 bytes and many lengths are odd, so a copy working in
    // blocks has to get its overlap, head and tail right.
    struct Case {
        const char *name;
        uint64_t offset, dest, size;
    } cases[] = {
        {"down by 1", 0x2000, 0x1fff, 0x3005},  {"down by 8", 0x2000, 0x1ff8, 0x3003},
        {"down by 63", 0x2000, 0x2000 - 63, 0x3001}, {"down by 64", 0x2000, 0x2000 - 64, 0x3007},
        {"down by 65", 0x2000, 0x2000 - 65, 0x3000}, {"down, shorter than a line", 0x2000, 0x1ffd, 61},
        {"down past the end", 0x8000, 0x1000, 0x4003}, {"up by 1", 0x2000, 0x2001, 0x3005},
        {"up by 64", 0x2000, 0x2040, 0x3003},    {"up past the end", 0x2000, 0x9000, 0x4001},
        {"in place", 0x2000, 0x2000, 0x1001},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Kernel k;
        k.entry = BASE;
        // The alignment is 0, so destinations such as 0x1fff are not turned away. The size also
        // seeds the pattern and gives cases of different length different bytes.
        k.segments.push_back({1, c.offset, BASE + c.dest, 0, pattern(c.size, uint8_t(c.size))});
        k.relocs = {};
        prepare(k);
        Output out(data.size(), k.memory_size);
        // The fatal trap turns an unexpected abort into a readable failure of this case.
        ASSERT_EQ(fatal_message_of([&] { EXPECT_EQ(unpack_and_place(source, out.bytes, BASE, record_error), 0); }), "");
        EXPECT_EQ(memcmp(out.bytes + c.dest, k.segments[0].bytes.data(), c.size), 0);
    }
}

TEST_F(Unpack, DecompressionFailuresAreReported) {
    const Kernel k = two_segment_kernel();
    prepare(k);
    const std::vector<uint8_t> good = payload;
    // The payload ends with four bytes holding the uncompressed size; the zstd frame is everything
    // before them.
    const uint32_t frame = uint32_t(good.size() - 4);
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        uint32_t input_length;
        uint32_t output_length;
        const char *message;
    };
    std::vector<uint8_t> not_zstd(good.size(), 0x5a);
    std::vector<uint8_t> checksum = good;
    // The frame ends with its content checksum, so this changes the stored checksum and leaves the
    // content intact.
    checksum[frame - 1] ^= 0x01;
    std::vector<uint8_t> content = good;
    // A byte in the middle of the frame belongs to the compressed content; the exact error depends
    // on what it encodes, so this payload is tested apart from the table.
    content[frame / 2] ^= 0x40;
    const std::vector<Case> cases = {
        {"not a zstd frame", not_zstd, uint32_t(good.size()), uint32_t(data.size()),
         "Input is not in the ZSTD format (wrong magic bytes)"},
        {"wrong checksum", checksum, uint32_t(good.size()), uint32_t(data.size()), "ZSTD-compressed data is corrupt"},
        {"truncated frame", good, frame - 16, uint32_t(data.size()), "ZSTD-compressed data is probably corrupt"},
        {"content longer than the output", good, uint32_t(good.size()), uint32_t(data.size() - 1),
         "ZSTD-compressed data is corrupt"},
        {"empty payload", good, 0, uint32_t(data.size()), "ZSTD-compressed data is probably corrupt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reported.clear();
        // The source is put together by hand, so that input and output length can disagree with
        // the actual bytes.
        unpack_source s = {c.bytes.data(), c.input_length, c.output_length, k.memory_size, k.relocation_limit};
        Output out(data.size(), k.memory_size);
        // Bad compressed data is reported through the callback and gives -1, whereas a malformed
        // kernel inside good data is fatal.
        EXPECT_EQ(unpack_and_place(s, out.bytes, BASE, record_error), -1);
        EXPECT_EQ(reported, std::vector<std::string>{c.message});
        // The decompression memory has to be released on the failing paths too.
        expect_heap_settled();
    }
    // A flipped byte inside the compressed content: corruption or a checksum mismatch, never a
    // success.
    reported.clear();
    unpack_source s = {content.data(), uint32_t(content.size()), uint32_t(data.size()), k.memory_size,
                       k.relocation_limit};
    Output out(data.size(), k.memory_size);
    // The empty fatal message confirms that the corruption went through the callback and did not
    // abort.
    std::string fatal = fatal_message_of([&] { EXPECT_EQ(unpack_and_place(s, out.bytes, BASE, record_error), -1); });
    EXPECT_EQ(fatal, "");
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_TRUE(reported[0] == "ZSTD-compressed data is corrupt" || reported[0] == "ZSTD-compressed data is probably corrupt")
        << reported[0];
}

TEST_F(Unpack, ShortOutputIsFatal) {
    const Kernel k = two_segment_kernel();
    prepare(k);
    // Decompression itself succeeds but yields 8 bytes fewer than promised. The lists are found at
    // the end of the data, so a wrong length cannot be tolerated.
    source.output_length += 8;
    Output out(source.output_length, k.memory_size);
    // Only the fatal message counts here, not the result.
    EXPECT_EQ(fatal_message_of([&] { (void)unpack_and_place(source, out.bytes, BASE, record_error); }),
              "Decompressed kernel has the wrong size");
}

TEST_F(Unpack, NoRoomForTheDecompressionContext) {
    prepare(two_segment_kernel());
    // This leaves 0x10000 bytes, too few for the zstd context.
    void *held = heap_alloc(BOOT_HEAP_SIZE - 0x10000);
    ASSERT_NE(held, nullptr);
    Output out(data.size(), 6 * MiB);
    EXPECT_EQ(unpack_and_place(source, out.bytes, BASE, record_error), -1);
    EXPECT_EQ(reported, std::vector<std::string>{"Out of memory while allocating zstd_dctx"});
    // The refused context does not count as live; the one block left is the test's own.
    EXPECT_EQ(boot_heap.live, 1);
    // Releasing the last live block rewinds the heap and also ends the exhausted state that the
    // refused request left.
    heap_release(held);
    expect_heap_settled();
    // Once released, the heap serves the core again.
    reported.clear();
    EXPECT_EQ(unpack_and_place(source, out.bytes, BASE, record_error), 0x1230);
    EXPECT_TRUE(reported.empty());
}

TEST_F(Unpack, ReportsEveryLibraryError) {
    struct Case {
        ZSTD_ErrorCode code;
        const char *message;
    } cases[] = {
        {ZSTD_error_memory_allocation, "ZSTD decompressor ran out of memory"},
        {ZSTD_error_prefix_unknown, "Input is not in the ZSTD format (wrong magic bytes)"},
        {ZSTD_error_corruption_detected, "ZSTD-compressed data is corrupt"},
        {ZSTD_error_checksum_wrong, "ZSTD-compressed data is corrupt"},
        {ZSTD_error_dstSize_tooSmall, "ZSTD-compressed data is corrupt"},
        {ZSTD_error_srcSize_wrong, "ZSTD-compressed data is probably corrupt"},
        {ZSTD_error_frameParameter_windowTooLarge, "ZSTD-compressed data is probably corrupt"},
        {ZSTD_error_GENERIC, "ZSTD-compressed data is probably corrupt"},
    };
    for (const Case &c : cases) {
        reported.clear();
        // zstd returns an error as the negated code in a size_t: code 1 is the largest value, code
        // 2 the one below it.
        EXPECT_EQ(report_zstd_error(size_t(0) - size_t(c.code), record_error), -1);
        EXPECT_EQ(reported, std::vector<std::string>{c.message}) << c.code;
    }
}

TEST_F(Unpack, ImagePayloadAndHeapSetUp) {
    // The host build carries an empty payload; the core sets the heap up itself when nobody did.
    boot_heap = {};
    // The decompressed size is 0, so the buffer is sized by the 2 MiB of memory alone.
    Output out(0, 2 * MiB);
    EXPECT_EQ(unpack_and_place_kernel(out.bytes, BASE, record_error), -1);
    EXPECT_EQ(reported, std::vector<std::string>{"ZSTD-compressed data is probably corrupt"});
    // SetUp's values were wiped at the start of this test, so these bounds were set by the call
    // itself.
    EXPECT_EQ(boot_heap.start, (uintptr_t)boot_heap_area);
    EXPECT_EQ(boot_heap.end, (uintptr_t)boot_heap_area + BOOT_HEAP_SIZE);
    expect_heap_settled();
}

TEST_F(Unpack, BuiltPayloadOfTheTestKernel) {
    // The payload the build made for the test kernel proper, unpacked for a moved base, against
    // the kernel's own ELF file and the relocations its link kept.
    std::string err;
    auto elf = tovan::elf_file::load(TOVAN_TEST_KERNEL_ELF, &err);
    const std::string image = TOVAN_TEST_IMAGE;
    // The payload is looked up in the directory of the test image.
    FILE *f = fopen((image.substr(0, image.rfind('/')) + "/payload.bin").c_str(), "rb");
    // Either file may be absent when the kernel was not built; the test is then skipped, and an
    // opened file is closed first.
    if (!elf || !f) {
        if (f)
            fclose(f);
        GTEST_SKIP() << "the test kernel and its payload are not built";
    }
    std::vector<uint8_t> built;
    for (int c; (c = fgetc(f)) != EOF;)
        built.push_back(uint8_t(c));
    fclose(f);
    auto k = tovan::kernel_constants(*elf, &err);
    ASSERT_TRUE(k) << err;
    auto lists = tovan::relocation_lists(*elf, *k, &err);
    ASSERT_TRUE(lists) << err;
    // Both lists must have entries, or one of the two field widths would go untested.
    ASSERT_FALSE(lists->list32.empty() || lists->list64.empty());
    // Ensures that the size field read from the last four bytes lies within the payload.
    ASSERT_GE(built.size(), 8u);

    const unpack_source s = {built.data(), uint32_t(built.size()), uint32_t(get(&built[built.size() - 4], 4)),
                             k->memory_size, k->relocation_limit};
    // 0x4200000 is 66 MiB, a multiple of the 2 MiB alignment.
    const uint64_t delta = 0x4200000;
    Output out(s.output_length, s.memory_size);
    ASSERT_EQ(unpack_and_place(s, out.bytes, BASE + delta, record_error), int64_t(elf->entry() - BASE));
    EXPECT_TRUE(reported.empty());

    std::vector<uint8_t> want(out.bytes, out.bytes + out.size);
    // Marks the bytes that come from the file. The remainder, such as zero-filled memory past a
    // segment's file size, is left out of the comparison.
    std::vector<bool> loaded(out.size);
    for (const tovan::elf_segment &seg : elf->segments()) {
        if (seg.type != tovan::ELF_PT_LOAD)
            continue;
        ASSERT_LE(seg.paddr - BASE + seg.filesz, out.size);
        // The expected image starts as a copy of the output, and these bytes replace it wherever
        // the ELF file has content.
        std::copy_n(elf->bytes().begin() + seg.offset, seg.filesz, want.begin() + (seg.paddr - BASE));
        std::fill_n(loaded.begin() + (seg.paddr - BASE), seg.filesz, true);
    }
    // The fields are read from want itself, which holds the unrelocated values at this point; an
    // entry listed twice would therefore be added twice.
    for (uint32_t e : lists->list32) {
        uint64_t site = uint64_t(int64_t(int32_t(e)) + 0x7f000000);
        put(want, site, uint32_t(get(&want[site], 4) + uint32_t(delta)), 4);
    }
    for (uint32_t e : lists->list64) {
        uint64_t site = uint64_t(int64_t(int32_t(e)) + 0x7f000000);
        put(want, site, get(&want[site], 8) + delta, 8);
    }
    // Differences are counted so that one wrong delta does not print a failure for each byte.
    size_t differing = 0;
    for (size_t i = 0; i < out.size; i++)
        if (loaded[i] && out.bytes[i] != want[i])
            differing++;
    EXPECT_EQ(differing, 0u);
}

// ---------------------------------------------------------------- the heap
TEST_F(Unpack, HeapBlocks) {
    const uintptr_t s = boot_heap.start;
    // A negative size is refused before any state changes, so next is still 0 afterwards.
    EXPECT_EQ(heap_alloc(-1), nullptr);
    EXPECT_EQ(boot_heap.next, 0u);

    EXPECT_EQ((uintptr_t)heap_alloc(3), s);
    // Alignment is applied when a block is handed out: the 3-byte block ends at s + 3, and the
    // next one starts at s + 8.
    EXPECT_EQ((uintptr_t)heap_alloc(0), s + 8);   // rounded up to 8
    EXPECT_EQ((uintptr_t)heap_alloc(0), s + 8);   // a zero-byte block takes no room
    // Zero-byte blocks count as live as well, and each needs its own release.
    EXPECT_EQ(boot_heap.live, 3);

    // A block that would end exactly at the end fails, and the refused request leaves the heap
    // exhausted until every live block is back.
    EXPECT_EQ(heap_alloc(int32_t(BOOT_HEAP_SIZE - 8)), nullptr);
    // Even a request that would fit is refused now.
    EXPECT_EQ(heap_alloc(8), nullptr);
    EXPECT_EQ(boot_heap.live, 3);
    // Releasing only counts down and does not look at the pointer, so null serves for any block.
    // Two of three releases change nothing yet; the third rewinds the heap.
    heap_release(nullptr);
    heap_release(nullptr);
    EXPECT_EQ(heap_alloc(8), nullptr);
    heap_release(nullptr);
    EXPECT_EQ(boot_heap.next, s);
    // From the start, BOOT_HEAP_SIZE - 1 bytes end one short of the end, the largest request that
    // passes.
    EXPECT_EQ((uintptr_t)heap_alloc(int32_t(BOOT_HEAP_SIZE - 1)), s);  // ends one byte before
    heap_release(nullptr);

    // Without an end, no limit; without a start, no memory.
    boot_heap.end = 0;
    // The returned block is far larger than the real area; only its address is checked and nothing
    // is written to it.
    EXPECT_EQ((uintptr_t)heap_alloc(0x7fffffff), s);
    heap_release(nullptr);
    boot_heap = {};
    EXPECT_EQ(heap_alloc(16), nullptr);
    // The refusal for a missing start does not count as a live block.
    EXPECT_EQ(boot_heap.live, 0);
}

}  // namespace
