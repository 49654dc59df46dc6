// Devicetree blobs compiled by dtc (good and byte-patched), root compatible and matching,
// installation through the fixup protocol, the restore, and the `.dtbauto` choice of the PE lookup.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "chid.h"
#include "smbios-entry.h"
#include "devicetree.h"
#include "fake-firmware.h"
#include "pe-image-builder.h"
#include "pe.h"
#include "smbios.h"
#include "util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Compiles a devicetree source with dtc.
Bytes dtc(const std::string &source) {
    static std::string dir = [] {
        char tmpl[] = "/tmp/dt-test-XXXXXX";
        const char *d = mkdtemp(tmpl);
        if (!d)
            abort();
        return std::string(d);
    }();
    static int n = 0;
    std::string in = dir + "/t" + std::to_string(n) + ".dts", out = dir + "/t" + std::to_string(n++) + ".dtb";
    std::ofstream(in) << source;
    std::string cmd = "dtc -q -I dts -O dtb -o " + out + " " + in;
    if (std::system(cmd.c_str()) != 0)
        ADD_FAILURE() << "dtc failed on:\n" << source;
    std::ifstream f(out, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

uint32_t get_be32(const Bytes &b, size_t off) {
    return (uint32_t)b[off] << 24 | (uint32_t)b[off + 1] << 16 | (uint32_t)b[off + 2] << 8 | b[off + 3];
}
void put_be32(Bytes &b, size_t off, uint32_t v) {
    b[off] = v >> 24;
    b[off + 1] = v >> 16;
    b[off + 2] = v >> 8;
    b[off + 3] = v;
}

// Header field offsets.
constexpr size_t kTotalSize = 4, kOffStruct = 8, kOffStrings = 0x0c, kSizeStrings = 0x20, kSizeStruct = 0x24;

// A copy in a heap block of exactly its size (plus `shift` leading bytes), so ASan sees any read
// past the end; the blob starts `shift` bytes after a 16-byte aligned address.
struct Placed {
    explicit Placed(const Bytes &b, size_t shift = 0) : mem((uint8_t *)aligned_alloc(16, (b.size() + shift + 15) / 16 * 16)) {
        memcpy(mem.get() + shift, b.data(), b.size());
        p = mem.get() + shift;
    }
    struct Free {
        void operator()(uint8_t *x) const { free(x); }
    };
    std::unique_ptr<uint8_t, Free> mem;
    uint8_t *p;
};

const char *kBoard = R"(/dts-v1/;
/ {
    model = "Test board";
    compatible = "acme,board-a", "acme,soc";
    #address-cells = <1>;
    cpus { cpu@0 { compatible = "acme,core"; }; };
};
)";

// ---------------------------------------------------------------- compatible and matching

struct BlobCase {
    const char *name;
    Bytes blob;
    size_t size;             // what the match is told (0: the blob's size)
    const char *compatible;  // what devicetree_get_compatible gives, or null
    EFI_STATUS match;        // of devicetree_match_by_compatible(blob, size, "acme,board-a")
};

TEST(Devicetree, CompatibleAndMatch) {
    Bytes good = dtc(kBoard);
    ASSERT_GE(good.size(), 40u);
    ASSERT_EQ(get_be32(good, 0), 0xd00dfeedu);
    size_t s = get_be32(good, kOffStruct);
    // The root: BEGIN_NODE, empty name, then its first property (model), whose length we know.
    ASSERT_EQ(get_be32(good, s), 1u);
    ASSERT_EQ(get_be32(good, s + 8), 3u);
    size_t model_len_at = s + 12;

    auto patched = [&](auto f) {
        Bytes b = good;
        f(b);
        return b;
    };

    std::vector<BlobCase> cases = {
        { "good", good, 0, "acme,board-a", EFI_SUCCESS },
        { "first string only", dtc(R"(/dts-v1/; / { compatible = "acme,soc", "acme,board-a"; };)"), 0, "acme,soc",
          EFI_NOT_FOUND },
        { "prefix is not equal", dtc(R"(/dts-v1/; / { compatible = "acme,board-ab"; };)"), 0, "acme,board-ab",
          EFI_NOT_FOUND },
        { "compatible only in a child node",
          dtc(R"(/dts-v1/; / { model = "m"; ab { compatible = "acme,board-a"; }; };)"), 0, nullptr,
          EFI_INVALID_PARAMETER },
        { "value without NUL", dtc(R"(/dts-v1/; / { compatible = [61 63 6d 65]; };)"), 0, nullptr,
          EFI_INVALID_PARAMETER },
        { "empty value", dtc(R"(/dts-v1/; / { compatible; };)"), 0, nullptr, EFI_INVALID_PARAMETER },
        { "no compatible at all", dtc(R"(/dts-v1/; / { model = "m"; };)"), 0, nullptr, EFI_INVALID_PARAMETER },
        { "39 bytes", Bytes(good.begin(), good.begin() + 39), 0, nullptr, EFI_INVALID_PARAMETER },
        { "totalsize beyond the section", good, good.size() - 1, "acme,board-a", EFI_INVALID_PARAMETER },
        { "bad magic", patched([](Bytes &b) { b[3] = 0xee; }), 0, nullptr, EFI_INVALID_PARAMETER },
        { "strings block before the structure block",
          patched([](Bytes &b) { put_be32(b, kOffStrings, 40); put_be32(b, kSizeStrings, 8); }), 0, nullptr,
          EFI_INVALID_PARAMETER },
        { "strings block beyond totalsize",
          patched([&](Bytes &b) { put_be32(b, kSizeStrings, get_be32(b, kSizeStrings) + 1); }), 0, nullptr,
          EFI_INVALID_PARAMETER },
        { "strings end overflows 32 bits",
          patched([](Bytes &b) { put_be32(b, kSizeStrings, 0xfffffff0u); }), 0, nullptr, EFI_INVALID_PARAMETER },
        { "structure offset misaligned",
          patched([&](Bytes &b) { put_be32(b, kOffStruct, get_be32(b, kOffStruct) + 2); }), 0, nullptr,
          EFI_INVALID_PARAMETER },
        { "structure size misaligned",
          patched([&](Bytes &b) { put_be32(b, kSizeStruct, get_be32(b, kSizeStruct) - 1); }), 0, nullptr,
          EFI_INVALID_PARAMETER },
        { "empty structure block at 0",
          patched([](Bytes &b) { put_be32(b, kOffStruct, 0); put_be32(b, kSizeStruct, 0); }), 0, nullptr,
          EFI_INVALID_PARAMETER },
        { "structure block cut before compatible",
          patched([&](Bytes &b) { put_be32(b, kSizeStruct, (uint32_t)(model_len_at + 16 - s)); }), 0, nullptr,
          EFI_INVALID_PARAMETER },
        { "property length runs past the block",
          patched([&](Bytes &b) { put_be32(b, model_len_at, 0x10000); }), 0, nullptr, EFI_INVALID_PARAMETER },
        { "compatible value runs past the block",
          [] {
              Bytes b = dtc(R"(/dts-v1/; / { compatible = "acme,board-a"; };)");
              // The value (after BEGIN_NODE, the empty name, PROP, length and name offset) is made
              // to reach the last byte of the strings block, a NUL: only the block's end stops it.
              size_t value_at = get_be32(b, kOffStruct) + 20;
              put_be32(b, value_at - 8, get_be32(b, kOffStrings) + get_be32(b, kSizeStrings) - (uint32_t)value_at);
              return b;
          }(),
          0, nullptr, EFI_INVALID_PARAMETER },
        { "strings block ends in \"compatible\" without its NUL",
          [] {
              // The block is "compatible\0" cut before the NUL; the NUL and the blob's end stay
              // right behind it, outside the block.
              Bytes b = dtc(R"(/dts-v1/; / { compatible = "acme,bd"; };)");
              put_be32(b, kSizeStrings, 10);
              return b;
          }(),
          0, nullptr, EFI_INVALID_PARAMETER },
        { "totalsize wraps (all ones)", patched([](Bytes &b) { put_be32(b, kTotalSize, 0xffffffffu); }),
          0, "acme,board-a", EFI_INVALID_PARAMETER },
    };

    for (auto &c : cases) {
        Placed p(c.blob);
        size_t size = c.size ? c.size : c.blob.size();
        const char *got = c.blob.size() >= 40 ? devicetree_get_compatible(p.p) : nullptr;
        if (c.compatible) {
            ASSERT_NE(got, nullptr) << c.name;
            EXPECT_STREQ(got, c.compatible) << c.name;
            EXPECT_GE(got, (const char *)p.p) << c.name;
            EXPECT_LT(got, (const char *)p.p + c.blob.size()) << c.name;
        } else
            EXPECT_EQ(got, nullptr) << c.name;
        EXPECT_EQ(devicetree_match_by_compatible(p.p, size, "acme,board-a"), c.match) << c.name;
    }

    // "acme,soc" is the second string of the good blob's list: never matched.
    Placed p(good);
    EXPECT_EQ(devicetree_match_by_compatible(p.p, good.size(), "acme,soc"), EFI_NOT_FOUND);

    // Two bytes off a 4-byte boundary.
    Placed shifted(good, 2);
    EXPECT_EQ(devicetree_get_compatible(shifted.p), nullptr);
    EXPECT_EQ(devicetree_match_by_compatible(shifted.p, good.size(), "acme,board-a"), EFI_INVALID_PARAMETER);
}

// NOP tokens are passed over, an end-of-node before compatible ends the search.
TEST(Devicetree, TokensBeforeCompatible) {
    Bytes good = dtc(R"(/dts-v1/; / { compatible = "acme,x"; };)");
    size_t s = get_be32(good, kOffStruct);
    // Insert a NOP between the root's name and its first property by moving the block down one
    // word: [BEGIN][0][NOP][PROP ...]; the strings block follows, so shift it too.
    Bytes b(good.begin(), good.begin() + s + 8);
    Bytes nop = { 0, 0, 0, 4 };
    b.insert(b.end(), nop.begin(), nop.end());
    b.insert(b.end(), good.begin() + s + 8, good.end());
    put_be32(b, kTotalSize, (uint32_t)b.size());
    put_be32(b, kSizeStruct, get_be32(good, kSizeStruct) + 4);
    put_be32(b, kOffStrings, get_be32(good, kOffStrings) + 4);
    Placed p(b);
    ASSERT_NE(devicetree_get_compatible(p.p), nullptr);
    EXPECT_STREQ(devicetree_get_compatible(p.p), "acme,x");

    put_be32(b, s + 8, 2); // FDT_END_NODE in place of the NOP
    Placed q(b);
    EXPECT_EQ(devicetree_get_compatible(q.p), nullptr);
}

// ---------------------------------------------------------------- installation

// A fixup protocol whose answers a test scripts.
struct FakeFixup {
    EFI_DT_FIXUP_PROTOCOL proto{ 0x00010000, &FakeFixup::fixup };
    std::vector<EFI_STATUS> answers;       // one per call; EFI_BUFFER_TOO_SMALL asks for `want`
    uint64_t want = 0;
    struct Seen {
        void *fdt;
        uint64_t size;
        uint32_t flags;
        Bytes head;
    };
    std::vector<Seen> calls;

    static EFI_STATUS EFIAPI fixup(EFI_DT_FIXUP_PROTOCOL *self, void *fdt, UINTN *size, uint32_t flags) {
        auto *f = (FakeFixup *)self;
        Bytes head((uint8_t *)fdt, (uint8_t *)fdt + 16);
        f->calls.push_back({ fdt, *size, flags, head });
        EFI_STATUS st = f->calls.size() <= f->answers.size() ? f->answers[f->calls.size() - 1] : EFI_SUCCESS;
        if (st == EFI_BUFFER_TOO_SMALL)
            *size = f->want;
        if (st == EFI_SUCCESS)
            ((uint8_t *)fdt)[*size - 1] = 0x5a; // the firmware's mark at the end of the buffer
        return st;
    }
};

class Install : public testing::Test {
protected:
    void SetUp() override { fw.bind(ST, BS, RT); }

    bool live(EFI_PHYSICAL_ADDRESS a, uint64_t n) const { return fw.is_page_range(a, n); }
    void *table() const { return fw.config_table(EFI_DEVICE_TREE_TABLE_GUID); }
    void set_table(void *p) {
        ASSERT_EQ(BS->InstallConfigurationTable((EFI_GUID *)&EFI_DEVICE_TREE_TABLE_GUID, p), EFI_SUCCESS);
    }

    fake::Firmware fw;
    Bytes blob = dtc(kBoard);
};

TEST_F(Install, PlainCopyWithoutFixupAndRestoreRemovesTheEntry) {
    Bytes big = blob;
    big.resize(4096 + 1, 0); // one byte past a page: two pages
    DtInstallRecord r{};
    ASSERT_EQ(devicetree_install_from_memory(&r, big.data(), big.size()), EFI_SUCCESS);
    EXPECT_EQ(r.page_count, 2u);
    EXPECT_EQ(r.previous_table, nullptr);
    ASSERT_TRUE(live(r.address, 2));
    auto pages = fw.live_pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].type, EfiACPIReclaimMemory);
    EXPECT_EQ(table(), (void *)(uintptr_t)r.address);
    EXPECT_EQ(memcmp((void *)(uintptr_t)r.address, big.data(), big.size()), 0);

    devicetree_cleanup(&r);
    EXPECT_EQ(table(), nullptr);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(Install, FixupGetsTheWholePagesAndFlags) {
    uint8_t firmware_dt[64] = {};
    set_table(firmware_dt);
    FakeFixup fx;
    fw.install(nullptr, EFI_DT_FIXUP_PROTOCOL_GUID, &fx.proto);

    DtInstallRecord r{};
    ASSERT_EQ(devicetree_install_from_memory(&r, blob.data(), blob.size()), EFI_SUCCESS);
    ASSERT_EQ(fx.calls.size(), 1u);
    EXPECT_EQ(fx.calls[0].fdt, (void *)(uintptr_t)r.address);
    EXPECT_EQ(fx.calls[0].size, r.page_count * 4096);
    EXPECT_EQ(fx.calls[0].flags, 3u);
    EXPECT_EQ(r.previous_table, firmware_dt);
    EXPECT_EQ(table(), (void *)(uintptr_t)r.address);
    EXPECT_EQ(((uint8_t *)(uintptr_t)r.address)[r.page_count * 4096 - 1], 0x5a);

    devicetree_cleanup(&r);
    EXPECT_EQ(table(), firmware_dt);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(Install, FixupAsksForMoreRoomOnce) {
    FakeFixup fx;
    fx.answers = { EFI_BUFFER_TOO_SMALL, EFI_SUCCESS };
    fx.want = 3 * 4096 + 1;
    fw.install(nullptr, EFI_DT_FIXUP_PROTOCOL_GUID, &fx.proto);

    DtInstallRecord r{};
    ASSERT_EQ(devicetree_install_from_memory(&r, blob.data(), blob.size()), EFI_SUCCESS);
    ASSERT_EQ(fx.calls.size(), 2u);
    EXPECT_EQ(r.page_count, 4u);
    EXPECT_EQ(fx.calls[1].fdt, (void *)(uintptr_t)r.address);
    EXPECT_EQ(fx.calls[1].size, 4u * 4096);
    EXPECT_EQ(fx.calls[1].flags, 3u);
    EXPECT_EQ(fx.calls[1].head, Bytes(blob.begin(), blob.begin() + 16));
    EXPECT_EQ(memcmp((void *)(uintptr_t)r.address, blob.data(), blob.size()), 0);
    // The first, smaller copy is gone; only the larger one is live and installed.
    EXPECT_EQ(fw.live_pages().size(), 1u);
    EXPECT_EQ(table(), (void *)(uintptr_t)r.address);
    devicetree_cleanup(&r);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

// A fresh firmware for one case, with a devicetree table of its own or without one.
struct DevicetreeFirmware {
    fake::Firmware fw;
    uint8_t own_table[64] = {};
    explicit DevicetreeFirmware(bool with_table) {
        fw.bind(ST, BS, RT);
        if (with_table)
            EXPECT_EQ(BS->InstallConfigurationTable((EFI_GUID *)&EFI_DEVICE_TREE_TABLE_GUID, own_table), EFI_SUCCESS);
    }
    void *table() const { return fw.config_table(EFI_DEVICE_TREE_TABLE_GUID); }
};

// A failed installation installs nothing and keeps its pages recorded; the restore then leaves
// the firmware's own table (or none) in place, installs no null over a missing entry, and frees
// every page the installation allocated.
TEST(InstallFailures, NothingInstalledAndTheRestoreFreesThePages) {
    Bytes blob = dtc(kBoard);
    struct Case {
        const char *name;
        std::vector<EFI_STATUS> answers;   // of the fixup protocol
        bool table_refused;
        EFI_STATUS status;
        uint64_t pages;                    // recorded afterwards
    } cases[] = {
        { "second request for room", { EFI_BUFFER_TOO_SMALL, EFI_BUFFER_TOO_SMALL }, false, EFI_BUFFER_TOO_SMALL, 2 },
        { "fixup error", { EFI_DEVICE_ERROR }, false, EFI_DEVICE_ERROR, 1 },
        { "error after more room", { EFI_BUFFER_TOO_SMALL, EFI_UNSUPPORTED }, false, EFI_UNSUPPORTED, 2 },
        { "table refused", {}, true, EFI_OUT_OF_RESOURCES, 1 },
    };
    for (auto &c : cases)
        for (bool firmware_table : { false, true }) {
            std::string what = std::string(c.name) + (firmware_table ? ", firmware table" : ", no firmware table");
            DevicetreeFirmware d(firmware_table);
            fake::Firmware &f = d.fw;
            void *before = d.table();
            FakeFixup fx;
            fx.answers = c.answers;
            fx.want = 8000;
            f.install(nullptr, EFI_DT_FIXUP_PROTOCOL_GUID, &fx.proto);
            if (c.table_refused)
                f.fail(fake::Call::InstallConfigurationTable, EFI_OUT_OF_RESOURCES);

            DtInstallRecord r{};
            EXPECT_EQ(devicetree_install_from_memory(&r, blob.data(), blob.size()), c.status) << what;
            EXPECT_EQ(d.table(), before) << what;
            EXPECT_EQ(r.page_count, c.pages) << what;
            EXPECT_TRUE(f.is_page_range(r.address, r.page_count)) << what;
            EXPECT_EQ(f.live_pages().size(), 1u) << what;

            uint64_t table_calls = f.calls(fake::Call::InstallConfigurationTable);
            devicetree_cleanup(&r);
            EXPECT_EQ(f.calls(fake::Call::InstallConfigurationTable), table_calls) << what << ": nothing to put back";
            EXPECT_EQ(d.table(), before) << what;
            EXPECT_EQ(r.page_count, 0u) << what;
            EXPECT_TRUE(f.leak_free()) << what << "\n" << f.ledger_report();
        }
}

TEST_F(Install, AllocationAndTableFailures) {
    // A second allocation that fails leaves the record on the first pages.
    FakeFixup fx;
    fx.answers = { EFI_BUFFER_TOO_SMALL };
    fx.want = 9000;
    fw.install(nullptr, EFI_DT_FIXUP_PROTOCOL_GUID, &fx.proto);
    fw.fail(fake::Call::AllocatePages, EFI_OUT_OF_RESOURCES, /*after*/ 1);
    DtInstallRecord r{};
    EXPECT_EQ(devicetree_install_from_memory(&r, blob.data(), blob.size()), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(r.page_count, 1u);
    EXPECT_TRUE(live(r.address, 1));
    EXPECT_EQ(table(), nullptr);

    // The table itself refused.
    fw.uninstall(fw.handles_with(EFI_DT_FIXUP_PROTOCOL_GUID).at(0), EFI_DT_FIXUP_PROTOCOL_GUID);
    fw.fail(fake::Call::InstallConfigurationTable, EFI_OUT_OF_RESOURCES);
    DtInstallRecord r2{};
    EXPECT_EQ(devicetree_install_from_memory(&r2, blob.data(), blob.size()), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(table(), nullptr);
    EXPECT_TRUE(live(r2.address, r2.page_count));
}

// The embedded copy, then two add-ons (one of them failing) through the same record: the restore
// puts back the firmware's own table (or removes the entry when there was none) and frees every
// copy. A restore that fails keeps only the copy that is still the table, for another try.
TEST(InstallFailures, RestoreAfterEmbeddedAndAddons) {
    Bytes blob = dtc(kBoard);
    Bytes addon = dtc(R"(/dts-v1/; / { compatible = "acme,addon"; };)");
    for (bool firmware_table : { false, true })
        for (bool restore_fails : { false, true }) {
            std::string what = std::string(firmware_table ? "firmware table" : "no firmware table") +
                               (restore_fails ? ", first restore refused" : "");
            DevicetreeFirmware d(firmware_table);
            fake::Firmware &f = d.fw;
            void *firmwares = d.table();

            DtInstallRecord r{};
            ASSERT_EQ(devicetree_install_from_memory(&r, blob.data(), blob.size()), EFI_SUCCESS) << what;
            EFI_PHYSICAL_ADDRESS embedded = r.address;
            FakeFixup fx;
            fx.answers = { EFI_DEVICE_ERROR };
            EFI_HANDLE fixup = f.install(nullptr, EFI_DT_FIXUP_PROTOCOL_GUID, &fx.proto);
            EXPECT_EQ(devicetree_install_from_memory(&r, addon.data(), addon.size()), EFI_DEVICE_ERROR) << what;
            EXPECT_EQ(d.table(), (void *)(uintptr_t)embedded) << what;
            f.uninstall(fixup, EFI_DT_FIXUP_PROTOCOL_GUID);
            ASSERT_EQ(devicetree_install_from_memory(&r, addon.data(), addon.size()), EFI_SUCCESS) << what;
            EFI_PHYSICAL_ADDRESS added = r.address;
            EXPECT_EQ(d.table(), (void *)(uintptr_t)added) << what;
            EXPECT_EQ(r.previous_table, firmwares) << what << ": the table from before the first installation";
            EXPECT_EQ(f.live_pages().size(), 3u) << what;

            if (restore_fails) {
                f.fail(fake::Call::InstallConfigurationTable, EFI_OUT_OF_RESOURCES);
                devicetree_cleanup(&r);
                EXPECT_EQ(d.table(), (void *)(uintptr_t)added) << what;
                ASSERT_EQ(f.live_pages().size(), 1u) << what;
                EXPECT_TRUE(f.is_page_range(added, 1)) << what << ": the copy that is the table stays";
                EXPECT_EQ(r.address, added) << what;
            }
            devicetree_cleanup(&r);
            EXPECT_EQ(d.table(), firmwares) << what;
            EXPECT_TRUE(f.leak_free()) << what << "\n" << f.ledger_report();
        }
}

// A table installed over our copy by someone else stays when the record is restored; our copies
// are freed all the same.
TEST_F(Install, RestoreLeavesATableOfSomeoneElse) {
    DtInstallRecord r{};
    ASSERT_EQ(devicetree_install_from_memory(&r, blob.data(), blob.size()), EFI_SUCCESS);
    uint8_t theirs[64] = {};
    set_table(theirs);
    devicetree_cleanup(&r);
    EXPECT_EQ(table(), theirs);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

// An add-on whose allocation fails after the embedded copy was installed: the restore must not
// put back pages that it then frees.
TEST_F(Install, FailedAllocationKeepsTheRecord) {
    DtInstallRecord r{};
    ASSERT_EQ(devicetree_install_from_memory(&r, blob.data(), blob.size()), EFI_SUCCESS);
    DtInstallRecord before = r;
    fw.fail(fake::Call::AllocatePages, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(devicetree_install_from_memory(&r, blob.data(), blob.size()), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(r.address, before.address);
    EXPECT_EQ(r.page_count, before.page_count);
    EXPECT_EQ(r.previous_table, before.previous_table);

    devicetree_cleanup(&r);
    EXPECT_EQ(table(), nullptr);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(Install, RequiredArguments) {
    DtInstallRecord r{};
    // (void): the call halts, so there is no result to look at.
    EXPECT_EXIT((void)devicetree_install_from_memory(nullptr, blob.data(), blob.size()),
                testing::ExitedWithCode(fake::kHaltExitCode), "state");
    EXPECT_EXIT((void)devicetree_install_from_memory(&r, blob.data(), 0), testing::ExitedWithCode(fake::kHaltExitCode),
                "dtb_buffer && dtb_length > 0");
    EXPECT_EXIT((void)devicetree_install_from_memory(&r, nullptr, 4), testing::ExitedWithCode(fake::kHaltExitCode),
                "dtb_buffer && dtb_length > 0");
}

// ---------------------------------------------------------------- .dtbauto choice

constexpr uint32_t kDt = 0x1000001c;

// Type 1 and type 2 SMBIOS structures through an SMBIOS 3 entry point.
struct Smbios {
    Bytes table, ep;
    void publish(const std::string &maker, const std::string &product) {
        table = { 1, 27, 0, 0, 1, 2 };
        table.resize(27, 0);
        for (auto &s : { maker, product }) {
            table.insert(table.end(), s.begin(), s.end());
            table.push_back(0);
        }
        table.push_back(0);
        Bytes end = { 127, 4, 0, 0, 0, 0 };
        table.insert(table.end(), end.begin(), end.end());
        ep = smbios3_entry_point(table);
        BS->InstallConfigurationTable((EFI_GUID *)&EFI_SMBIOS3_TABLE_GUID, ep.data());
    }
};

// The type-9 ID (manufacturer & product name) the way chid_match computes it.
chid_value chid9(const std::u16string &maker, const std::u16string &product) {
    const CHAR16 *f[6] = { maker.c_str(), nullptr, product.c_str(), nullptr, nullptr, nullptr };
    chid_value all[CHID_TYPES_MAX];
    chid_calculate(f, all);
    return all[9];
}

// `.hwids`: records {descriptor, chid, compatible string or an explicit offset}, terminator, strings.
struct HwRecord {
    uint32_t descriptor;
    chid_value chid;
    std::string compatible;     // empty: offset 0 unless `offset` is set
    uint32_t offset = 0;
};
Bytes hwids(const std::vector<HwRecord> &records) {
    Bytes b((records.size() + 1) * 28, 0);
    for (size_t i = 0; i < records.size(); i++) {
        memcpy(&b[i * 28], &records[i].descriptor, 4);
        memcpy(&b[i * 28 + 4], records[i].chid.bytes, 16);
        uint32_t off = records[i].offset;
        if (!records[i].compatible.empty()) {
            off = b.size();
            b.insert(b.end(), records[i].compatible.begin(), records[i].compatible.end());
            b.push_back(0);
        }
        memcpy(&b[i * 28 + 24], &off, 4);
    }
    return b;
}

class DtbAuto : public testing::Test {
protected:
    void SetUp() override {
        fw.bind(ST, BS, RT);
        smbios_chid_fields_loaded = 0;
        smbios_chid_fields = {};
        smbios.publish("Acme", "Rocket");
    }
    void TearDown() override {
        smbios_chid_fields_loaded = 0;
        smbios_chid_fields = {};
    }

    // Image with sections .dtbauto (bad, a, b) and, when given, .hwids; returns the .dtbauto
    // header index chosen (-1 for none).
    int choose(const std::optional<Bytes> &hw, bool with_bad = false) {
        pe_builder::Spec spec;
        if (with_bad)
            spec.sections.push_back(pe_builder::section(".dtbauto", dtc(R"(/dts-v1/; / { compatible; };)")));
        spec.sections.push_back(pe_builder::section(".dtbauto", a));
        spec.sections.push_back(pe_builder::section(".dtbauto", b));
        spec.sections.push_back(pe_builder::section(".cmdline", std::string_view("x")));
        if (hw)
            spec.sections.push_back(pe_builder::section(".hwids", *hw));
        image = pe_builder::build(spec);
        Placed placed(image);
        size_t n = 0;
        const pe_section_header *t = pe_section_table_from_base(placed.p, image.size(), &n);
        if (!t)
            return -2;
        SectionSpan s[SECTION_MAX] = {};
        pe_locate_sections(t, n, section_names, (size_t)placed.p, image.size(), s);
        EXPECT_GT(s[SECTION_CMDLINE].memory_size, 0u);
        if (s[SECTION_DTBAUTO].memory_size == 0)
            return -1;
        for (size_t j = 0; j < n; j++)
            if (t[j].virtual_address == s[SECTION_DTBAUTO].memory_offset)
                return (int)j;
        return -3;
    }
    std::string console() const { return fw.console_utf8(); }

    fake::Firmware fw;
    Smbios smbios;
    Bytes a = dtc(R"(/dts-v1/; / { compatible = "acme,board-a"; };)");
    Bytes b = dtc(R"(/dts-v1/; / { compatible = "acme,board-b"; };)");
    Bytes image;
    chid_value mine = chid9(u"Acme", u"Rocket"), other = chid9(u"Acme", u"Sled");
};

TEST_F(DtbAuto, HardwareIdsPick) {
    EXPECT_EQ(choose(hwids({ { kDt, other, "acme,board-a" }, { kDt, mine, "acme,board-b" } })), 1);
    EXPECT_EQ(choose(hwids({ { kDt, mine, "acme,board-a" } })), 0);
    EXPECT_EQ(console(), "");
    // A record naming a malformed candidate: reported with its header index, the next is tried.
    EXPECT_EQ(choose(hwids({ { kDt, mine, "acme,board-b" } }), /*with_bad*/ true), 2);
    EXPECT_NE(console().find("Found bad DT blob in PE section 0"), std::string::npos) << console();
}

TEST_F(DtbAuto, NothingChosen) {
    struct Case {
        const char *name;
        std::optional<Bytes> hw;
        const char *message;    // expected on the console, or "" for silence
        int32_t attribute;
    } cases[] = {
        { "no .hwids", std::nullopt, "", 0 },
        { "no record matches", hwids({ { kDt, other, "acme,board-a" } }),
          "HWID matching failed, no DT blob will be selected.\r\n", LOG_ATTR_NOTICE },
        { "empty table", hwids({}), "HWID matching failed, no DT blob will be selected.\r\n", LOG_ATTR_NOTICE },
        { "unknown descriptor", hwids({ { kDt, mine, "acme,board-a" }, { 0x2000001c, other, "x" } }),
          "HWID matching failed, no DT blob will be selected: Unsupported", LOG_ATTR_ERROR },
        { "compatible offset 0", hwids({ { kDt, mine, "" } }), "", 0 },
        { "compatible offset past the section", hwids({ { kDt, mine, "", 0x7fffffff } }), "", 0 },
        { "compatible that no candidate has", hwids({ { kDt, mine, "acme,board-c" } }), "", 0 },
    };
    for (auto &c : cases) {
        fw.con_out.reset_record();
        EXPECT_EQ(choose(c.hw), -1) << c.name;
        std::string out = console();
        if (*c.message == 0)
            EXPECT_EQ(out, "") << c.name;
        else {
            EXPECT_NE(out.find(c.message), std::string::npos) << c.name << ": " << out;
            ASSERT_FALSE(fw.con_out.chunks.empty());
            EXPECT_EQ(fw.con_out.chunks[0].attribute, c.attribute) << c.name;
        }
    }
}

TEST_F(DtbAuto, FirmwareDevicetreeDecides) {
    Bytes fwdt = dtc(R"(/dts-v1/; / { compatible = "acme,board-b"; };)");
    Placed p(fwdt);
    ASSERT_EQ(BS->InstallConfigurationTable((EFI_GUID *)&EFI_DEVICE_TREE_TABLE_GUID, p.p), EFI_SUCCESS);
    // The .hwids record would pick board-a; the firmware's tree wins without consulting it.
    EXPECT_EQ(choose(hwids({ { kDt, mine, "acme,board-a" } })), 1);

    // A firmware tree without a usable root compatible rejects every candidate, silently.
    Bytes none = dtc(R"(/dts-v1/; / { model = "m"; };)");
    Placed q(none);
    ASSERT_EQ(BS->InstallConfigurationTable((EFI_GUID *)&EFI_DEVICE_TREE_TABLE_GUID, q.p), EFI_SUCCESS);
    fw.con_out.reset_record();
    EXPECT_EQ(choose(hwids({ { kDt, mine, "acme,board-a" } })), -1);
    EXPECT_EQ(console(), "");
}

} // namespace
