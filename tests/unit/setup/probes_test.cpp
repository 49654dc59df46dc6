// The setup program's BIOS probes against a scripted BIOS.
#include <gtest/gtest.h>

#include "fake-machine.h"

namespace {

// The ASCII letters SMAP: the caller passes them in EDX and a valid answer returns them in EAX.
constexpr uint32_t SMAP = 0x534d4150;

// An E820 BIOS with `entries` records; `fail_at` (1-based call) answers with carry or a wrong EAX.
struct E820Bios {
    uint32_t entries;
    uint32_t fail_at = 0;
    bool wrong_signature = false;
    uint32_t call = 0;
    // EBX carries the walk: it is the index of the record wanted, and the answer holds the next
    // index, or 0 after the last record. With 5 entries, index 4 answers 0.
    void operator()(FakeMachine &m, bios_register_block &r) {
        call++;
        // Calls count from 1, so the default fail_at of 0 matches none of them.
        if (call == fail_at) {
            // The two failures exclude each other: a wrong signature comes with carry clear, so
            // only a check of EAX can notice it.
            set_carry(r, !wrong_signature);
            r.eax = wrong_signature ? 0x12345678 : r.eax;
            return;
        }
        if (entries == 0) {
            set_carry(r, true);
            return;
        }
        uint32_t i = r.ebx;
        // Address, size and type all depend on the index, so a lost or misplaced record shows up.
        // Index 5 gives address 0x500000, size 0x1005 and type 2.
        e820_entry e = { uint64_t(i) << 20, 0x1000 + i, 1 + (i % 4) };
        std::memcpy(m.at(r.es, r.edi), &e, sizeof e);
        r.eax = SMAP;
        r.ecx = 20;
        r.ebx = i + 1 < entries ? i + 1 : 0;
        set_carry(r, false);
    }
};

uint32_t e820_probe_count(E820Bios bios) {
    FakeMachine m;
    m.bios = [&](uint8_t n, bios_register_block &r) {
        // The full registers are compared on each call, so the probe has to load EAX, EDX and ECX
        // again after an answer has changed them. Other memory functions fail with carry.
        if (n == 0x15 && r.eax == 0xe820 && r.edx == SMAP && r.ecx == 20)
            bios(m, r);
        else
            set_carry(r, true);
    };
    memory_map_probe();
    for (uint32_t i = 0; i < setup_page.e820_count; i++) {
        e820_entry e;
        std::memcpy(&e, &setup_page.e820_records[i], sizeof e);
        EXPECT_EQ(e.address, uint64_t(i) << 20);
        EXPECT_EQ(e.size, 0x1000u + i);
    }
    return setup_page.e820_count;
}

TEST(SetupMemory, E820Walk) {
    EXPECT_EQ(e820_probe_count({ 0 }), 0u);
    EXPECT_EQ(e820_probe_count({ 1 }), 1u);
    EXPECT_EQ(e820_probe_count({ 128 }), 128u);
    // The table holds 128 records; the walk stops there although the BIOS offers more.
    EXPECT_EQ(e820_probe_count({ 200 }), 128u);
    EXPECT_EQ(e820_probe_count({ 5, 3 }), 2u);           // carry on the third call keeps two
    EXPECT_EQ(e820_probe_count({ 5, 3, true }), 0u);     // a wrong signature discards all
}

// AX and CX count KiB from 1 to 16 MiB, BX and DX count 64 KiB blocks above 16 MiB. CX and DX are
// used when AX and BX are zero: 0x3c00 + 0x100 * 64 = 0x7c00. If the first part is below 0x3c00
// (15 MiB) there is a hole, so the blocks above it are left out; a first part above 0x3c00 is
// impossible and gives 0.
TEST(SetupMemory, E801AndFunction88) {
    struct Case {
        uint16_t ax, bx, cx, dx;
        bool carry;
        uint32_t kib;
    } e801[] = {
        { 0, 0, 0x3c00, 0x100, false, 0x7c00 },
        { 0x3c00, 0x10, 0, 0, false, 0x3c00 + 0x400 },
        { 0x1000, 0x55, 0, 0, false, 0x1000 },
        { 0x3c01, 0x10, 0, 0, false, 0 },
        { 0x3c00, 0x10, 0, 0, true, 0 },
    };
    for (const Case &c : e801) {
        for (bool carry88 : { false, true }) {
            FakeMachine m;
            m.bios = [&](uint8_t n, bios_register_block &r) {
                // Carry is the default answer, so the E820 walk finds nothing and the older
                // functions are left to report memory.
                set_carry(r, true);
                if (n == 0x15 && uint16_t(r.eax) == 0xe801) {
                    r.eax = c.ax;
                    r.ebx = c.bx;
                    r.ecx = c.cx;
                    r.edx = c.dx;
                    set_carry(r, c.carry);
                } else if (n == 0x15 && uint8_t(r.eax >> 8) == 0x88) {
                    // The failing answer leaves 0x8600 in AX, which must not be stored as a size
                    // in KiB.
                    r.eax = carry88 ? 0x8600 : 0xfc00;  // a failing BIOS puts its error code in AH
                    set_carry(r, carry88);
                }
            };
            memory_map_probe();
            EXPECT_EQ(setup_page.extended_memory_kib, c.kib) << std::hex << c.ax << " " << c.cx;
            EXPECT_EQ(setup_page.display.legacy_extended_memory_kib, carry88 ? 0 : 0xfc00);
        }
    }
}

TEST(SetupProbes, KeyboardAndSpeedStep) {
    for (bool carry : { false, true }) {
        FakeMachine m;
        setup_cpu.level = 6;
        m.bios = [&](uint8_t n, bios_register_block &r) {
            if (n == 0x16 && uint16_t(r.eax) == 0x0200) {
                // Only AL holds the shift flags, so 0x45 is stored and the 0x02 in AH is dropped.
                r.eax = 0x0245;
            } else if (n == 0x15 && uint16_t(r.eax) == 0xe980 && r.edx == 0x47534943) {
                r.eax = 1, r.ebx = 2, r.ecx = 3, r.edx = 4;
                set_carry(r, carry);
            }
        };
        keyboard_setup();
        speed_step_query();
        EXPECT_EQ(setup_page.keyboard_status_byte, 0x45);
        EXPECT_EQ(m.count_calls(0x16, 0x0305), 1u);
        // With carry set the registers still hold 1 to 4, but the block has to stay zero.
        const uint32_t want[4] = { carry ? 0u : 1u, carry ? 0u : 2u, carry ? 0u : 3u, carry ? 0u : 4u };
        EXPECT_EQ(std::memcmp(setup_page.speed_step_block, want, sizeof want), 0) << carry;
    }
}

// Disks 0x80.. with EDD services; each has a sector size and maybe an MBR signature.
struct Disk {
    // Zero stands for a BIOS that reports no sector size; the read then delivers 512 bytes.
    uint16_t sector_size;
    uint32_t signature;
    bool boot_signature;
    bool readable = true;
};

struct DiskBios {
    std::vector<Disk> disks;
    std::vector<uint8_t> reads;  // drives whose sector 0 was read
    // Carry is set first and cleared only by a request that succeeds, so an unknown function, an
    // absent drive or a failed read all answer with an error.
    void operator()(FakeMachine &m, uint8_t n, bios_register_block &r) {
        set_carry(r, true);
        if (n != 0x13)
            return;
        const uint8_t drive = uint8_t(r.edx), ah = uint8_t(r.eax >> 8);
        if (drive < 0x80 || drive - 0x80u >= disks.size())
            return;
        const Disk &d = disks[drive - 0x80];
        if (ah == 0x41 && uint16_t(r.ebx) == 0x55aa) {
            r.ebx = 0xaa55;
            r.eax = 0x3000;
            r.ecx = 0x0007;
            set_carry(r, false);
        } else if (ah == 0x48) {
            uint8_t *p = m.at(r.ds, r.esi);
            // The caller has to put its buffer size in the first byte before the call.
            EXPECT_EQ(p[0], 0x4a);
            std::memcpy(p + 24, &d.sector_size, 2);  // bytes per sector: parameters + 24
            set_carry(r, false);
        } else if (ah == 0x08) {
            // CL holds the sector number in its low six bits and cylinder bits 8 and 9 in its top
            // two, hence 0x300 | 0xc3.
            r.ecx = 0xc3ff;  // CH 0xc3, CL 0xff: cylinder 0x3c3, 63 sectors
            r.edx = 0x0f01;
            set_carry(r, false);
        } else if (uint16_t(r.eax) == 0x0201 && r.ecx == 1 && !(r.edx & 0xff00)) {
            // The drive is noted before the readable check, so failed attempts are in the list as
            // well.
            reads.push_back(drive);
            if (!d.readable)
                return;
            uint8_t *buf = m.at(r.es, r.ebx);
            const uint32_t linear = uint32_t(r.es) * 16 + uint16_t(r.ebx);
            const uint32_t size = d.sector_size ? d.sector_size : 512;
            EXPECT_EQ(linear % size, 0u) << "buffer not aligned to the sector size";
            // The fill is not zero, so a signature taken from a wrong offset does not look like an
            // empty one.
            std::memset(buf, 0xee, size);
            std::memcpy(buf + 0x1b8, &d.signature, 4);
            buf[0x1fe] = d.boot_signature ? 0x55 : 0;
            buf[0x1ff] = d.boot_signature ? 0xaa : 0;
            set_carry(r, false);
        }
    }
};

// The constructor sets up the BIOS, command line and heap and then probes, so results are in
// setup_page once the object exists. The BIOS callback holds this, so an EddRun must not be copied
// or moved.
struct EddRun {
    FakeMachine m;
    DiskBios bios;
    explicit EddRun(std::vector<Disk> disks, const char *cmdline = "quiet", bool heap = true) {
        bios.disks = std::move(disks);
        m.bios = [this](uint8_t n, bios_register_block &r) { bios(m, n, r); };
        m.command_line(cmdline);
        if (heap)
            m.allow_heap();
        edd_probe();
    }
};

TEST(SetupEdd, SignaturesAndRecords) {
    EddRun r({ { 512, 0x11111111, true }, { 512, 0x22222222, false }, { 0, 0x33333333, true } });
    EXPECT_EQ(setup_page.edd_record_count, 3);
    // The count is the index of the last drive with a valid 55 AA mark, plus one. Drive 0x81 lacks
    // the mark, yet its signature is stored and the third drive brings the count to 3.
    EXPECT_EQ(setup_page.edd_signature_count, 3);
    EXPECT_EQ(setup_page.edd_signatures[0], 0x11111111u);
    EXPECT_EQ(setup_page.edd_signatures[1], 0x22222222u);
    EXPECT_EQ(setup_page.edd_signatures[2], 0x33333333u);
    // Record layout: drive, version, two bytes of interface flags, two bytes of cylinder, head,
    // sectors per track, then the device parameters from byte 8, which start with their size 0x4a.
    const uint8_t *rec = setup_page.edd_records[1];
    EXPECT_EQ(rec[0], 0x81);
    EXPECT_EQ(rec[1], 0x30);
    EXPECT_EQ(rec[2] | rec[3] << 8, 7);
    EXPECT_EQ(rec[4] | rec[5] << 8, 0x3c3);
    EXPECT_EQ(rec[6], 0x0f);
    EXPECT_EQ(rec[7], 0x3f);
    EXPECT_EQ(rec[8], 0x4a);
    EXPECT_EQ(r.m.screen, "");  // quiet
}

TEST(SetupEdd, SevenDrivesKeepSixRecords) {
    std::vector<Disk> disks(7, Disk{ 512, 0, false });
    // Only the seventh drive has the mark, so the signature count reaches 7 while the records stop
    // at six.
    disks[6].boot_signature = true;
    EddRun r(disks, "");
    EXPECT_EQ(setup_page.edd_record_count, 6);
    EXPECT_EQ(setup_page.edd_records[5][0], 0x85);
    EXPECT_EQ(setup_page.edd_signature_count, 7);
    EXPECT_EQ(r.m.screen, "Probing EDD (edd=off to disable)... ok\r\n");
}

// A sector size that is below 512, or not a power of two, would put the signature reads outside
// what was read: those drives are not read. 4096 fits the heap QEMU allows.
TEST(SetupEdd, SectorSizes) {
    EddRun r({ { 256, 1, true }, { 1000, 2, true }, { 4096, 3, true }, { 8192, 4, true }, { 2048, 5, false } });
    // 256 and 1000 are refused by value; 8192 is a power of two but does not fit the heap.
    EXPECT_EQ(r.bios.reads, (std::vector<uint8_t>{ 0x82, 0x84 }));
    EXPECT_EQ(setup_page.edd_signatures[0], 0u);
    EXPECT_EQ(setup_page.edd_signatures[1], 0u);
    EXPECT_EQ(setup_page.edd_signatures[2], 3u);
    EXPECT_EQ(setup_page.edd_signatures[3], 0u);
    EXPECT_EQ(setup_page.edd_signatures[4], 5u);
    // Drive 0x84 is read and its signature kept, but without the 55 AA mark it does not raise the
    // count above that of drive 0x82.
    EXPECT_EQ(setup_page.edd_signature_count, 3);
}

// The sector buffer lies in the heap, below the stack's reserve: with SS = DS, SP 0x6800 and the
// loader's heap up to 0x9000, the heap top is 0x6400 and a 4096-byte sector (0x6000-0x7000)
// would be read over the live stack.
TEST(SetupEdd, SectorBufferBelowTheStack) {
    struct Case {
        uint32_t stack_pointer;
        uint16_t sector_size;
        // With SP 0x7400 the heap top is 0x7000, exactly where the 4096-byte buffer ends, so that
        // read is allowed.
        bool read;
    } cases[] = { { 0x6800, 4096, false }, { 0x6800, 512, true }, { 0x7400, 4096, true } };
    for (const Case &c : cases) {
        // EddRun probes in its constructor and takes no stack pointer, so the parts are put
        // together by hand here.
        FakeMachine m;
        DiskBios bios;
        bios.disks = { { c.sector_size, 0x1234, true } };
        m.bios = [&](uint8_t n, bios_register_block &r) { bios(m, n, r); };
        m.command_line("quiet");
        m.stack_pointer = c.stack_pointer;
        m.allow_heap(0x9000);
        edd_probe();
        EXPECT_EQ(bios.reads.size(), c.read ? 1u : 0u) << std::hex << c.stack_pointer << " " << c.sector_size;
        EXPECT_EQ(setup_page.edd_signatures[0], c.read ? 0x1234u : 0u);
    }
}

TEST(SetupEdd, OptionsAndHeap) {
    const std::vector<Disk> disks = { { 512, 9, true }, { 512, 8, false, false } };
    {
        EddRun r(disks, "edd=off");
        // With edd=off the probe makes no BIOS call at all.
        EXPECT_TRUE(r.m.calls.empty());
        EXPECT_EQ(r.m.screen, "");
    }
    // Both words stop only the sector reads; the drive records are still filled in.
    for (const char *skip : { "edd=skipmbr", "edd=skip" }) {
        EddRun r(disks, skip);
        EXPECT_TRUE(r.bios.reads.empty()) << skip;
        EXPECT_EQ(setup_page.edd_record_count, 2);
        EXPECT_EQ(setup_page.edd_signature_count, 0);
    }
    {
        EddRun r(disks, "edd=on quiet", false);  // no heap: no sector is read
        EXPECT_TRUE(r.bios.reads.empty());
        EXPECT_EQ(setup_page.edd_record_count, 2);
    }
    {
        EddRun r(disks, "edd=skipmbrs quiet");  // not one of the words: both parts
        EXPECT_EQ(r.bios.reads, (std::vector<uint8_t>{ 0x80, 0x81 }));
        EXPECT_EQ(setup_page.edd_signatures[1], 0u);  // the failed read leaves the slot
        EXPECT_EQ(setup_page.edd_signature_count, 1);
    }
}

}  // namespace
