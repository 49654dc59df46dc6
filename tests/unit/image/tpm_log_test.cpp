// The event-log copy for the kernel proper: crypto-agile event sizes (well-formed and malformed
// logs), the final-events pre-boot size, both log formats, and the confidential-computing log.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console-text.h"
#include "fake-firmware.h"
#include "le-bytes.h"
#include "efi.h"
#include "stub-console.h"
#include "stub-firmware.h"
#include "tpm-log.h"

namespace {

constexpr uint16_t SHA1 = 0x0004, SHA256 = 0x000b;

struct Algorithm {
    uint16_t id, size;
};

// The log's header event in SHA-1 form; `claimed` overrides the algorithm count.
Bytes spec_id_event(const std::vector<Algorithm> &algorithms, int64_t claimed = -1, const char *signature = "Spec ID Event03") {
    Bytes data(16, 0);
    memcpy(data.data(), signature, strlen(signature));
    put32(data, 0);                      // platform class
    data.insert(data.end(), {0, 2, 0, 2});   // version, errata, word size
    put32(data, claimed >= 0 ? (uint32_t)claimed : (uint32_t)algorithms.size());
    for (auto a : algorithms) {
        put16(data, a.id);
        put16(data, a.size);
    }
    data.push_back(0);   // vendor information size
    Bytes e;
    put32(e, 0);
    put32(e, 3);
    e.insert(e.end(), 20, 0);
    put32(e, (uint32_t)data.size());
    append(e, data);
    return e;
}

Bytes event2(uint32_t pcr, uint32_t type, const std::vector<Algorithm> &digests, const Bytes &data, int64_t count = -1) {
    Bytes e;
    put32(e, pcr);
    put32(e, type);
    put32(e, count >= 0 ? (uint32_t)count : (uint32_t)digests.size());
    for (auto d : digests) {
        put16(e, d.id);
        e.insert(e.end(), d.size, uint8_t(0x40 + d.id));
    }
    put32(e, (uint32_t)data.size());
    append(e, data);
    return e;
}

Bytes event1(uint32_t pcr, uint32_t type, const Bytes &data) {
    Bytes e;
    put32(e, pcr);
    put32(e, type);
    e.insert(e.end(), 20, 0x11);
    put32(e, (uint32_t)data.size());
    append(e, data);
    return e;
}

const std::vector<Algorithm> kBanks = {{SHA1, 20}, {SHA256, 32}};

TEST(Event2Size, WellFormedAndMalformedEvents) {
    const Bytes spec = spec_id_event(kBanks);
    struct Case {
        const char *name;
        Bytes first, event;
        uint64_t limit_cut;   // bytes removed from the end of the readable area
        uint32_t want;
    };
    const Bytes good = event2(9, 0xd, kBanks, Bytes(5, 0x61));
    Bytes past_end = good;
    past_end[past_end.size() - 5 - 4] = 0xff;   // event size low byte: far beyond the log
    const Case cases[] = {
        {"two banks", spec, good, 0, (uint32_t)good.size()},
        {"one bank", spec_id_event({{SHA256, 32}}), event2(9, 0xd, {{SHA256, 32}}, Bytes(3)), 0, 12 + 2 + 32 + 4 + 3},
        {"no data, but a type", spec, event2(9, 0xd, kBanks, {}), 0, 12 + 22 + 34 + 4},
        {"type 0 and no data", spec, event2(9, 0, kBanks, {}), 0, 0},
        {"signature missing", spec_id_event(kBanks, -1, "Spec ID Event02"), good, 0, 0},
        {"no algorithms", spec_id_event({}), event2(9, 0xd, {}, Bytes(1)), 0, 0},
        {"digest count differs", spec, event2(9, 0xd, {{SHA1, 20}}, Bytes(1)), 0, 0},
        {"unknown algorithm", spec, event2(9, 0xd, {{SHA1, 20}, {0x0c, 48}}, Bytes(1)), 0, 0},
        {"algorithm list longer than its event", spec_id_event(kBanks, 2000), good, 0, 0},
        {"event size past the log", spec, past_end, 0, 0},
        {"data cut by the log's end", spec, good, 1, 0},
        {"digest cut by the log's end", spec, good, good.size() - 20, 0},
        {"header cut by the log's end", spec, good, good.size() - 8, 0},
    };
    for (const Case &c : cases) {
        // The readable area: the event alone, on the heap, so a read past it is caught.
        const size_t n = c.event.size() - c.limit_cut;
        std::vector<uint8_t> area(c.event.begin(), c.event.begin() + n);
        std::vector<uint8_t> first = c.first;
        EXPECT_EQ(event2_size(area.data(), area.size(), first.data(), first.size()), c.want) << c.name;
    }
    // The header event itself must fit where the first event may be read.
    Bytes event = good;
    EXPECT_EQ(event2_size(event.data(), event.size(), spec.data(), spec.size() - 1), 0u);
    EXPECT_EQ(event2_size(event.data(), event.size(), spec.data(), 20), 0u);

    // A header event claiming three algorithms whose data ends inside the third entry is refused,
    // though the bytes after its data would complete that entry.
    const std::vector<Algorithm> three = {{SHA1, 20}, {SHA256, 32}, {0x0c, 48}};
    Bytes claims_more = spec_id_event(three);
    const uint32_t short_size = 28 + 4 * 3 - 1;
    for (int i = 0; i < 4; i++)
        claims_more[28 + i] = uint8_t(short_size >> (8 * i));
    Bytes with_three = event2(9, 0xd, three, Bytes(2));
    EXPECT_EQ(event2_size(with_three.data(), with_three.size(), claims_more.data(), 32 + short_size), 0u);
    Bytes holds_three = spec_id_event(three);
    EXPECT_EQ(event2_size(with_three.data(), with_three.size(), holds_three.data(), holds_three.size()),
              (uint32_t)with_three.size());
}

TEST(Event2Size, FinalEventsCountStopsAtTheFirstMalformedOne) {
    const Bytes spec = spec_id_event(kBanks);
    const Bytes a = event2(0, 0x80000007, kBanks, Bytes(8)), b = event2(1, 5, {{SHA1, 20}, {0x12, 32}}, Bytes(2));
    Bytes list = a;
    append(list, a);
    append(list, b);
    append(list, a);
    EXPECT_EQ(final_events_size(list.data(), list.size(), 0, spec.data(), spec.size()), 0u);
    EXPECT_EQ(final_events_size(list.data(), list.size(), -1, spec.data(), spec.size()), 0u);
    EXPECT_EQ(final_events_size(list.data(), list.size(), 1, spec.data(), spec.size()), a.size());
    EXPECT_EQ(final_events_size(list.data(), list.size(), 4, spec.data(), spec.size()), 2 * a.size());
    // A count larger than the events present stops at the end of the area.
    EXPECT_EQ(final_events_size(list.data(), 2 * a.size(), 100, spec.data(), spec.size()), 2 * a.size());
}

// ---------------------------------------------------------------- the copy

// A TCG2 (or confidential-computing) protocol handing out fixed log addresses.
template <typename Protocol> struct LogProtocolOf {
    Protocol proto{};
    uint64_t location[3] = {}, last[3] = {};   // per format (1, 2)
    EFI_STATUS status[3] = {EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS};
    std::vector<uint32_t> formats_asked;
    static EFI_STATUS EFIAPI get_event_log(Protocol *p, uint32_t format, EFI_PHYSICAL_ADDRESS *loc,
                                           EFI_PHYSICAL_ADDRESS *last, BOOLEAN *truncated) {
        LogProtocolOf *l = reinterpret_cast<LogProtocolOf *>(p);
        l->formats_asked.push_back(format);
        if (format > 2)
            return EFI_INVALID_PARAMETER;
        if (l->status[format] != EFI_SUCCESS)
            return l->status[format];
        *loc = l->location[format];
        *last = l->last[format];
        *truncated = 0;
        return EFI_SUCCESS;
    }
    LogProtocolOf() { proto.GetEventLog = get_event_log; }
};
using LogProtocol = LogProtocolOf<EFI_TCG2_PROTOCOL>;

struct TpmLogTest : testing::Test {
    fake::Firmware fw;
    LogProtocol tpm;
    std::vector<std::pair<uint64_t, uint64_t>> page_blocks;

    TpmLogTest() {
        efi_system_table = fw.st;
        firmware_is_64bit = 1;
        log_level = 5;
    }
    ~TpmLogTest() override { efi_system_table = nullptr; }
    // The bytes in firmware pages of their own (the log's region is exactly these pages, rounded).
    uint64_t place(const Bytes &bytes, EFI_MEMORY_TYPE type = EfiBootServicesData) {
        const uint64_t pages = (bytes.size() + 4095) / 4096;
        EFI_PHYSICAL_ADDRESS a = 0;
        EXPECT_EQ(fw.bs->AllocatePages(AllocateAnyPages, type, pages, &a), EFI_SUCCESS);
        memset((void *)(uintptr_t)a, 0, pages * 4096);
        memcpy((void *)(uintptr_t)a, bytes.data(), bytes.size());
        page_blocks.push_back({a, pages});
        return a;
    }
    // Installs a final-events table {version, count, events}.
    void final_table(const EFI_GUID &guid, uint64_t count, const Bytes &events) {
        Bytes t;
        put32(t, 1), put32(t, 0);
        put32(t, (uint32_t)count), put32(t, (uint32_t)(count >> 32));
        append(t, events);
        fw.bs->InstallConfigurationTable(&guid, (void *)(uintptr_t)place(t, EfiACPIReclaimMemory));
    }
    const tpm_event_log_table *table() const { return (const tpm_event_log_table *)fw.config_table(tpm_event_log_table_guid); }
    Bytes copied() const {
        const tpm_event_log_table *t = table();
        return Bytes(t->log, t->log + t->size);
    }
    // Only the test's own pages and the installed table remain.
    void expect_only_the_table_left() {
        size_t pool = fw.live_pool().size();
        EXPECT_EQ(pool, table() ? 1u : 0u) << fw.ledger_report();
        EXPECT_TRUE(fw.errors().empty()) << fw.ledger_report();
    }
};

TEST_F(TpmLogTest, CryptoAgileLogWithItsFinalEvents) {
    const Bytes spec = spec_id_event(kBanks);
    const Bytes e1 = event2(9, 0xd, kBanks, Bytes(40, 'i')), e2 = event2(12, 6, kBanks, Bytes(9, 'c'));
    Bytes log = spec;
    append(log, e1);
    append(log, e2);
    const uint64_t at = place(log);
    tpm.location[2] = at;
    tpm.last[2] = at + spec.size() + e1.size();
    fw.install(nullptr, EFI_TCG2_PROTOCOL_GUID, &tpm.proto);
    const Bytes f1 = event2(11, 0xd, kBanks, Bytes(3)), bad = event2(11, 0xd, {{SHA1, 20}, {7, 32}}, Bytes(3));
    Bytes finals = f1;
    append(finals, bad);
    append(finals, f1);
    final_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, 3, finals);

    copy_tpm_event_log();
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(table()->format, 2);
    EXPECT_EQ(table()->size, log.size());
    EXPECT_EQ(copied(), log);
    EXPECT_EQ(table()->final_events_size, f1.size());   // the second event's unknown algorithm ends the count
    EXPECT_EQ(tpm.formats_asked, (std::vector<uint32_t>{2}));
    bool acpi = false;
    for (auto &b : fw.live_pool())
        acpi |= b.ptr == table() && b.type == EfiACPIReclaimMemory && b.size == log.size() + 12;
    EXPECT_TRUE(acpi);
    expect_only_the_table_left();
}

TEST(TpmLogSizes, SizesOfMalformedAndEdgeLogs) {
    const Bytes spec = spec_id_event(kBanks);
    const Bytes e1 = event2(9, 0xd, kBanks, Bytes(40, 'i'));
    struct Case {
        const char *name;
        Bytes log;
        uint64_t last_offset;   // ~0: last entry 0
        uint64_t final_count;
        uint32_t want_size, want_final;
    };
    Bytes plain = spec;
    append(plain, e1);
    Bytes unsigned_log = spec_id_event(kBanks, -1, "Spec ID Event99");
    append(unsigned_log, e1);
    Bytes runaway = spec;
    Bytes huge = e1;
    huge[huge.size() - 40 - 2] = 0x7f;   // event size about 2 GiB: past the log's pages
    append(runaway, huge);
    const Case cases[] = {
        {"no final events", plain, spec.size(), 0, (uint32_t)plain.size(), 0},
        {"first event unsigned", unsigned_log, spec.size(), 2, (uint32_t)spec.size(), 0},
        {"empty log", plain, ~0ull, 1, 0, (uint32_t)e1.size()},
        {"last event runs past its pages", runaway, spec.size(), 0, (uint32_t)spec.size(), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::Firmware local;
        efi_system_table = local.st;
        LogProtocol p;
        const uint64_t pages = (c.log.size() + 4095) / 4096;
        EFI_PHYSICAL_ADDRESS at = 0;
        local.bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, pages, &at);
        memset((void *)(uintptr_t)at, 0, pages * 4096);
        memcpy((void *)(uintptr_t)at, c.log.data(), c.log.size());
        p.location[2] = at;
        p.last[2] = c.last_offset == ~0ull ? 0 : at + c.last_offset;
        local.install(nullptr, EFI_TCG2_PROTOCOL_GUID, &p.proto);
        Bytes t;
        put32(t, 1), put32(t, 0), put32(t, (uint32_t)c.final_count), put32(t, 0);
        append(t, e1);
        append(t, e1);
        EFI_PHYSICAL_ADDRESS ft = 0;
        local.bs->AllocatePages(AllocateAnyPages, EfiACPIReclaimMemory, 1, &ft);
        memcpy((void *)(uintptr_t)ft, t.data(), t.size());
        // The unsigned log's final events cannot be sized either: its first event is not a
        // header event.
        local.bs->InstallConfigurationTable(&EFI_TCG2_FINAL_EVENTS_TABLE_GUID, (void *)(uintptr_t)ft);

        copy_tpm_event_log();
        auto *table = (const tpm_event_log_table *)local.config_table(tpm_event_log_table_guid);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->size, c.want_size);
        EXPECT_EQ(table->final_events_size, c.want_final);
        EXPECT_EQ(memcmp(table->log, c.log.data(), c.want_size), 0);
        efi_system_table = nullptr;
    }
}

// The firmware's map in reverse order, as some firmware lists its ranges out of order.
decltype(EFI_BOOT_SERVICES::GetMemoryMap) unreversed_get_memory_map;
EFI_STATUS EFIAPI reversed_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *dsize, uint32_t *version) {
    const EFI_STATUS status = unreversed_get_memory_map(size, map, key, dsize, version);
    if (status == EFI_SUCCESS) {
        std::vector<uint8_t> copy((uint8_t *)map, (uint8_t *)map + *size);
        const UINTN n = *size / *dsize;
        for (UINTN i = 0; i < n; i++)
            memcpy((uint8_t *)map + i * *dsize, copy.data() + (n - 1 - i) * *dsize, *dsize);
    }
    return status;
}

// The log is bounded by the whole region that holds it, wherever the map lists its parts; a log
// the map does not describe, or whose last entry lies outside its region, is not copied at all.
TEST_F(TpmLogTest, LogBoundedByItsRegionOrNotCopied) {
    const Bytes spec = spec_id_event(kBanks);
    const Bytes big = event2(9, 0xd, kBanks, Bytes(5000, 'i')), e2 = event2(12, 6, kBanks, Bytes(9, 'c'));
    Bytes log = spec;
    append(log, big);   // the last event starts in the second page
    append(log, e2);
    ASSERT_GT(spec.size() + big.size(), 4096u);
    // Two adjacent page ranges of one type: two descriptors, listed high one first.
    const uint64_t at = place(Bytes(8192));
    ASSERT_EQ(fw.bs->FreePages(at, 2), EFI_SUCCESS);
    page_blocks.clear();
    for (uint64_t a : {at, at + 4096}) {
        EFI_PHYSICAL_ADDRESS fixed = a;
        ASSERT_EQ(fw.bs->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &fixed), EFI_SUCCESS);
        page_blocks.push_back({a, 1});
    }
    memcpy((void *)(uintptr_t)at, log.data(), log.size());
    tpm.location[2] = at;
    tpm.last[2] = at + spec.size() + big.size();
    fw.install(nullptr, EFI_TCG2_PROTOCOL_GUID, &tpm.proto);
    unreversed_get_memory_map = fw.bs->GetMemoryMap;
    fw.bs->GetMemoryMap = reversed_map;

    copy_tpm_event_log();
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(copied(), log);

    // The last entry past the region, and a log in memory the map does not describe.
    const Bytes outside = log;
    const struct {
        uint64_t location, last;
    } unbounded[] = {{at, at + 8192 + 16}, {(uint64_t)(uintptr_t)outside.data(), (uint64_t)(uintptr_t)outside.data() + spec.size()}};
    ASSERT_EQ(fw.bs->InstallConfigurationTable(&tpm_event_log_table_guid, nullptr), EFI_SUCCESS);
    for (auto &b : fw.live_pool())
        ASSERT_EQ(fw.bs->FreePool(b.ptr), EFI_SUCCESS);
    for (const auto &u : unbounded) {
        SCOPED_TRACE(testing::Message() << std::hex << u.location);
        tpm.location[2] = u.location;
        tpm.last[2] = u.last;
        copy_tpm_event_log();
        EXPECT_EQ(table(), nullptr);
        expect_only_the_table_left();
    }
    fw.bs->GetMemoryMap = unreversed_get_memory_map;
}

TEST_F(TpmLogTest, Sha1LogWhenTheCryptoAgileOneIsMissing) {
    const Bytes e1 = event1(0, 8, Bytes(10, 'a')), e2 = event1(4, 0xd, Bytes(6, 'b'));
    Bytes log = e1;
    append(log, e2);
    const uint64_t at = place(log);
    tpm.status[2] = EFI_UNSUPPORTED;
    tpm.location[1] = at;
    tpm.last[1] = at + e1.size();
    fw.install(nullptr, EFI_TCG2_PROTOCOL_GUID, &tpm.proto);
    final_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, 1, event2(1, 1, kBanks, Bytes(1)));
    copy_tpm_event_log();
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(table()->format, 1);
    EXPECT_EQ(copied(), log);
    EXPECT_EQ(table()->final_events_size, 0u);   // no final-events table with this format
    EXPECT_EQ(tpm.formats_asked, (std::vector<uint32_t>{2, 1}));

    // Location 0 in the crypto-agile answer also falls back.
    fw.bs->InstallConfigurationTable(&tpm_event_log_table_guid, nullptr);
    tpm.status[2] = EFI_SUCCESS;
    tpm.formats_asked.clear();
    copy_tpm_event_log();
    EXPECT_EQ(tpm.formats_asked, (std::vector<uint32_t>{2, 1}));
    EXPECT_EQ(table()->format, 1);
}

TEST_F(TpmLogTest, ConfidentialComputingLogAndItsFinalTable) {
    const Bytes spec = spec_id_event({{0x0c, 48}});
    const Bytes e1 = event2(1, 0xd, {{0x0c, 48}}, Bytes(7));
    Bytes log = spec;
    append(log, e1);
    const uint64_t at = place(log);
    LogProtocolOf<EFI_CC_MEASUREMENT_PROTOCOL> cc;
    cc.location[2] = at;
    cc.last[2] = at + spec.size();
    fw.install(nullptr, EFI_CC_MEASUREMENT_PROTOCOL_GUID, &cc.proto);
    final_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, 1, e1);   // the TPM's table: not this log's
    final_table(EFI_CC_FINAL_EVENTS_TABLE_GUID, 2, [&] { Bytes b = e1; append(b, e1); return b; }());
    copy_tpm_event_log();
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(table()->format, 2);
    EXPECT_EQ(copied(), log);
    EXPECT_EQ(table()->final_events_size, 2 * e1.size());
}

TEST_F(TpmLogTest, NoLogNoTableAndFailuresLeaveNothing) {
    copy_tpm_event_log();   // no protocol at all
    EXPECT_EQ(table(), nullptr);
    fw.install(nullptr, EFI_TCG2_PROTOCOL_GUID, &tpm.proto);
    tpm.status[1] = EFI_NOT_FOUND;
    copy_tpm_event_log();   // location 0, and the SHA-1 log fails
    EXPECT_EQ(table(), nullptr);

    const Bytes spec = spec_id_event(kBanks);
    tpm.location[2] = place(spec);
    tpm.last[2] = tpm.location[2];
    fw.fail_when(fake::Call::AllocatePool, EFI_OUT_OF_RESOURCES,
                 [](const fake::CallContext &c) { return c.memory_type == EfiACPIReclaimMemory; });
    copy_tpm_event_log();
    EXPECT_EQ(table(), nullptr);
    EXPECT_EQ(console_text(fw), "EFI stub: ERROR: Unable to allocate memory for event log\n");
    fw.clear_failures();
    fw.fail(fake::Call::InstallConfigurationTable, EFI_OUT_OF_RESOURCES);
    copy_tpm_event_log();
    EXPECT_EQ(table(), nullptr);
    expect_only_the_table_left();
}

} // namespace
