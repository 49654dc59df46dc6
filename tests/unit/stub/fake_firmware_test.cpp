// The fake firmware's own rules, where a mistake would mislead every other host test.
#include "fake-firmware.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <vector>

namespace {

using fake::Call;

// Two arbitrary, distinct GUIDs that stand in for protocols, configuration tables and variable
// vendors alike.
constexpr EFI_GUID kGuidA = EFI_GUID_INIT(0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55);
constexpr EFI_GUID kGuidB = EFI_GUID_INIT(0xaaaaaaaa, 0xbbbb, 0xcccc, 0xdd, 0xdd, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee);

// The tests call through the service tables, as a real image would. fw must be declared first,
// because bs and rt are initialised from it. There is no general leak check at the end, since
// several tests cause ledger errors on purpose; those that must end balanced call leak_free()
// themselves.
struct FakeFirmware : testing::Test {
    fake::Firmware fw;
    EFI_BOOT_SERVICES *bs = fw.bs;
    EFI_RUNTIME_SERVICES *rt = fw.rt;
};

// ------------------------------------------------------------------ memory ledger
TEST_F(FakeFirmware, PoolLedgerCatchesLeaksDoubleAndUnknownFrees) {
    void *a = nullptr, *b = nullptr;
    ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 64, &a), EFI_SUCCESS);
    ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 16, &b), EFI_SUCCESS);
    // Fresh memory is filled with 0xAA, so code that wrongly counts on zeroed pool memory fails in
    // a host test.
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(((uint8_t *)a)[i], 0xAA) << "pool memory must not come zeroed";
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, nullptr), EFI_INVALID_PARAMETER);
    // A refused call must leave b alone, as b is freed below, and must add nothing to the ledger:
    // two live blocks are expected after it.
    EXPECT_EQ(bs->AllocatePool(EfiConventionalMemory, 8, &b), EFI_INVALID_PARAMETER);
    EXPECT_FALSE(fw.leak_free());
    ASSERT_EQ(fw.live_pool().size(), 2u);
    EXPECT_EQ(fw.live_pool()[0].size, 64u);

    EXPECT_EQ(bs->FreePool(a), EFI_SUCCESS);
    EXPECT_EQ(bs->FreePool(b), EFI_SUCCESS);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();

    EXPECT_EQ(bs->FreePool(a), EFI_INVALID_PARAMETER);        // already freed
    int local;
    EXPECT_EQ(bs->FreePool(&local), EFI_INVALID_PARAMETER);   // never allocated
    EXPECT_EQ(fw.errors().size(), 2u);
    // No block is live any more, yet the two refused frees alone make leak_free() false.
    EXPECT_FALSE(fw.leak_free());
    EXPECT_NE(fw.ledger_report().find("already freed"), std::string::npos);
}

TEST_F(FakeFirmware, AReusedPoolAddressIsLiveAgainAndOldDoubleFreesStayRefused) {
    // A freed address the pool hands out again is a live block: freeing it once is no error.
    void *a = nullptr, *b = nullptr;
    ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 32, &a), EFI_SUCCESS);
    ASSERT_EQ(bs->FreePool(a), EFI_SUCCESS);
    // The host allocator decides when an address comes back, so this tries up to 10000 times and
    // frees every miss. On leaving the loop, b is live only if it equals a, hence the condition on
    // the free below. If the address never returns, this half checks nothing more than ordinary
    // frees.
    for (int i = 0; i < 10000 && b != a; i++) {
        ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 32, &b), EFI_SUCCESS);
        if (b != a)
            ASSERT_EQ(bs->FreePool(b), EFI_SUCCESS);
    }
    if (b == a)
        EXPECT_EQ(bs->FreePool(b), EFI_SUCCESS);
    EXPECT_TRUE(fw.errors().empty()) << fw.ledger_report();

    // A block freed long ago, many frees back, is still refused a second time.
    void *old = nullptr;
    ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 48, &old), EFI_SUCCESS);
    // These blocks are all allocated while old is still live, so none of them can get its address.
    // The second free of old is therefore a true double free, with 5000 other frees in between.
    std::vector<void *> held;
    for (int i = 0; i < 5000; i++) {
        void *p = nullptr;
        ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 48, &p), EFI_SUCCESS);
        held.push_back(p);
    }
    ASSERT_EQ(bs->FreePool(old), EFI_SUCCESS);
    for (void *p : held)
        ASSERT_EQ(bs->FreePool(p), EFI_SUCCESS);
    EXPECT_EQ(bs->FreePool(old), EFI_INVALID_PARAMETER);
    // Exactly one error: the 5000 frees and the whole first half of the test added none.
    EXPECT_EQ(fw.errors().size(), 1u);
}

TEST_F(FakeFirmware, PagesAreRealMemoryAndFreedRangesMustLieInsideOneAllocation) {
    EFI_PHYSICAL_ADDRESS a = 0;
    ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 3, &a), EFI_SUCCESS);
    EXPECT_EQ(a % EFI_PAGE_SIZE, 0u);
    EXPECT_LT(a, UINT64_C(1) << 32);
    // The last byte of the third page: pages carry the same fill as pool memory, and their address
    // can be used directly as a host pointer.
    EXPECT_EQ(((uint8_t *)a)[3 * EFI_PAGE_SIZE - 1], 0xAA);
    memset((void *)a, 0, 3 * EFI_PAGE_SIZE);

    EXPECT_EQ(bs->FreePages(a, 4), EFI_NOT_FOUND);                  // beyond the allocation
    EXPECT_EQ(bs->FreePages(a - EFI_PAGE_SIZE, 2), EFI_NOT_FOUND);  // starts before it
    EXPECT_EQ(bs->FreePages(a + 1, 3), EFI_INVALID_PARAMETER);      // misaligned
    EXPECT_EQ(fw.errors().size(), 3u);
    // None of the three refused frees may take away even the pages that did lie inside the
    // allocation.
    EXPECT_TRUE(fw.is_page_range(a, 3));
    // A middle page goes back alone; head and tail stay allocated.
    EXPECT_EQ(bs->FreePages(a + EFI_PAGE_SIZE, 1), EFI_SUCCESS);
    // Freeing page 1 of pages 0 to 2 splits the allocation into two live ranges of one page each,
    // which are then freed one by one.
    EXPECT_EQ(fw.live_pages().size(), 2u);
    EXPECT_EQ(bs->FreePages(a + EFI_PAGE_SIZE, 1), EFI_NOT_FOUND);  // twice
    EXPECT_EQ(bs->FreePages(a, 1), EFI_SUCCESS);
    EXPECT_EQ(bs->FreePages(a + 2 * EFI_PAGE_SIZE, 1), EFI_SUCCESS);
    // Three from the bad ranges above, plus one for freeing the middle page twice.
    EXPECT_EQ(fw.errors().size(), 4u);
    EXPECT_TRUE(fw.live_pages().empty());
}

TEST_F(FakeFirmware, AllocateTypesHonourAddresses) {
    // For AllocateMaxAddress the argument goes in as the highest address the block may reach and
    // comes out as its start.
    EFI_PHYSICAL_ADDRESS max = 0x3fffffff, at;
    ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 16, &max), EFI_SUCCESS);
    // The limit holds for the last byte, not the start: 16 pages are 0x10000 bytes, so the start
    // can be 0x3fff0000 at most.
    EXPECT_LE(max + 16 * EFI_PAGE_SIZE - 1, 0x3fffffffu);

    at = max;
    EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &at), EFI_NOT_FOUND) << "range is taken";
    // From 8 pages below the taken block, 9 pages would run into its first page, while 8 end
    // exactly where it begins. The refused call must leave the address as it was, because the next
    // one uses it again.
    at = max - 8 * EFI_PAGE_SIZE;
    EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 9, &at), EFI_NOT_FOUND) << "overlaps";
    EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 8, &at), EFI_SUCCESS);
    EXPECT_EQ(at, max - 8 * EFI_PAGE_SIZE);
    // Not a multiple of the page size, so no page can start there.
    EFI_PHYSICAL_ADDRESS odd = at - 100;
    EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &odd), EFI_NOT_FOUND);
    EFI_PHYSICAL_ADDRESS low = 0xfffff;
    EXPECT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &low), EFI_NOT_FOUND) << "nothing below 1 MiB";

    // The largest users pack several 64 MiB blocks.
    std::vector<EFI_PHYSICAL_ADDRESS> big(9);
    for (auto &b : big)
        ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 16384, &b), EFI_SUCCESS);
    ((uint8_t *)big.back())[64 * 1024 * 1024 - 1] = 1;
    for (auto &b : big)
        EXPECT_EQ(bs->FreePages(b, 16384), EFI_SUCCESS);
    EXPECT_EQ(bs->FreePages(max, 16), EFI_SUCCESS);
    EXPECT_EQ(bs->FreePages(at, 8), EFI_SUCCESS);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(FakeFirmware, FreedPagesAreInaccessible) {
    EFI_PHYSICAL_ADDRESS a;
    ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &a), EFI_SUCCESS);
    ASSERT_EQ(bs->FreePages(a, 1), EFI_SUCCESS);
    // The write runs in a child process, which has to crash; the empty pattern accepts whatever it
    // prints. The test process itself never touches the freed page.
    EXPECT_DEATH(*(volatile uint8_t *)a = 1, "");
}

TEST_F(FakeFirmware, MemoryMapSizeAndKey) {
    UINTN size = 0, key = 0, dsize = 0;
    uint32_t ver = 0;
    // Asking with size 0 and no buffer is how a caller learns the map size and the descriptor
    // size, so both must be filled in even though the call fails.
    ASSERT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &dsize, &ver), EFI_BUFFER_TOO_SMALL);
    EXPECT_GE(dsize, sizeof(EFI_MEMORY_DESCRIPTOR));
    EXPECT_EQ(size % dsize, 0u);
    // Room for four more descriptors, because the map can grow between the two calls. The buffer
    // comes from the host heap, so getting it does not change the map or its key.
    std::vector<uint8_t> buf(size + 4 * dsize);
    size = buf.size();
    ASSERT_EQ(bs->GetMemoryMap(&size, (EFI_MEMORY_DESCRIPTOR *)buf.data(), &key, &dsize, &ver), EFI_SUCCESS);
    void *p;
    ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 1, &p), EFI_SUCCESS);
    EXPECT_EQ(bs->ExitBootServices(fw.image, key), EFI_INVALID_PARAMETER) << "map changed since GetMemoryMap";
    bs->FreePool(p);
    // The last call set size to the length of the map, so it has to be put back to the full
    // capacity. The new map also brings a new key, the only one ExitBootServices will now take.
    size = buf.size();
    ASSERT_EQ(bs->GetMemoryMap(&size, (EFI_MEMORY_DESCRIPTOR *)buf.data(), &key, &dsize, &ver), EFI_SUCCESS);
    EXPECT_EQ(bs->ExitBootServices(fw.image, key), EFI_SUCCESS);
}

// ------------------------------------------------------------------ handles and protocols
TEST_F(FakeFirmware, LocateDevicePathPicksTheLongestPrefix) {
    static constexpr EFI_GUID part_guid = kGuidB;
    fake::DevicePath disk, part, other, query;
    disk.pci(1, 0);
    part.pci(1, 0).hard_drive(1, 2048, 4096, part_guid);
    other.pci(2, 0);
    query.pci(1, 0).hard_drive(1, 2048, 4096, part_guid).file(u"\\EFI\\x.efi");

    // Only the addresses of these two matter; nothing is called through them.
    int proto_a, proto_b;
    EFI_HANDLE hdisk = fw.add_device(disk);
    // Both the disk and its partition are prefixes of the query and carry kGuidA, so the longer
    // one has to win. The third device carries kGuidB and is no prefix at all.
    fw.install(hdisk, kGuidA, &proto_a);
    EFI_HANDLE hpart = fw.add_device(part);
    fw.install(hpart, kGuidA, &proto_a);
    EFI_HANDLE hother = fw.add_device(other);
    fw.install(hother, kGuidB, &proto_b);

    EFI_DEVICE_PATH_PROTOCOL *rest = query.get();
    EFI_HANDLE dev = nullptr;
    ASSERT_EQ(bs->LocateDevicePath(&kGuidA, &rest, &dev), EFI_SUCCESS);
    EXPECT_EQ(dev, hpart);
    // part.size() includes the 4-byte end node, which the query does not have at that place. The
    // rest therefore starts 4 bytes earlier, at the file node.
    EXPECT_EQ((uint8_t *)rest - (uint8_t *)query.get(), (ptrdiff_t)(part.size() - 4));
    EXPECT_EQ(rest->Type, MEDIA_DEVICE_PATH);
    EXPECT_EQ(rest->SubType, MEDIA_FILEPATH_DP);

    // Only handles with the protocol count; a shorter match is still a match.
    fw.uninstall(hpart, kGuidA);
    // A successful call moves rest forward, so it must be reset before each new search.
    rest = query.get();
    ASSERT_EQ(bs->LocateDevicePath(&kGuidA, &rest, &dev), EFI_SUCCESS);
    EXPECT_EQ(dev, hdisk);

    rest = query.get();
    // The one handle with kGuidB sits on another PCI device. On failure the path pointer must not
    // move.
    EXPECT_EQ(bs->LocateDevicePath(&kGuidB, &rest, &dev), EFI_NOT_FOUND);
    EXPECT_EQ(rest, query.get());
    EXPECT_EQ(bs->LocateDevicePath(&kGuidA, nullptr, &dev), EFI_INVALID_PARAMETER);
}

TEST_F(FakeFirmware, HandleDatabaseFollowsTheRules) {
    int x, y;
    // A null handle asks for a new one to be created. The list of GUID and interface pairs ends
    // with a null pointer.
    EFI_HANDLE h = nullptr;
    ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&h, &kGuidA, &x, &kGuidB, &y, nullptr), EFI_SUCCESS);
    ASSERT_NE(h, nullptr);
    void *got = nullptr;
    EXPECT_EQ(bs->HandleProtocol(h, &kGuidB, &got), EFI_SUCCESS);
    EXPECT_EQ(got, &y);
    EXPECT_EQ(bs->LocateProtocol(&kGuidA, nullptr, &got), EFI_SUCCESS);
    EXPECT_EQ(got, &x);

    // Installing a protocol twice fails as a whole: nothing of the call stays installed.
    EFI_HANDLE h2 = nullptr;
    // The first pair can be installed and only the second clashes with it, so the fake has to undo
    // the first. The handle must stay null too.
    EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&h2, &EFI_RNG_PROTOCOL_GUID, &x, &EFI_RNG_PROTOCOL_GUID, &y, nullptr),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(h2, nullptr);
    EXPECT_EQ(bs->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &got), EFI_NOT_FOUND);
    // got still held &x from the lookup above, so null here shows that a failed LocateProtocol
    // clears its result.
    EXPECT_EQ(got, nullptr);

    // A device path already present elsewhere.
    fake::DevicePath dp;
    dp.vendor_media(kGuidA);
    fw.add_device(dp);
    fake::DevicePath same = dp;
    EFI_HANDLE h3 = nullptr;
    // The handle is new, so the clash is with the path on the other device: a device path may
    // exist only once in the whole database.
    EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&h3, &EFI_DEVICE_PATH_PROTOCOL_GUID, same.get(), nullptr),
              EFI_ALREADY_STARTED);

    // LocateHandleBuffer hands out pool memory the caller must free.
    UINTN n = 0;
    EFI_HANDLE *list = nullptr;
    ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &kGuidB, nullptr, &n, &list), EFI_SUCCESS);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(list[0], h);
    EXPECT_TRUE(fw.is_pool(list));
    bs->FreePool(list);

    // OpenProtocol / CloseProtocol bookkeeping.
    EXPECT_EQ(bs->OpenProtocol(h, &kGuidA, &got, fw.image, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
    EXPECT_EQ(fw.open_count(h, kGuidA), 1u);
    EXPECT_EQ(bs->OpenProtocol(h, &EFI_RNG_PROTOCOL_GUID, &got, fw.image, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
              EFI_UNSUPPORTED);
    EXPECT_EQ(bs->CloseProtocol(h, &kGuidA, fw.image, nullptr), EFI_SUCCESS);
    // One open was recorded and one close has already ended it, so nothing is left to close.
    EXPECT_EQ(bs->CloseProtocol(h, &kGuidA, fw.image, nullptr), EFI_NOT_FOUND);

    // Uninstalling all protocols retires the handle.
    EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(h, &kGuidA, &y, nullptr), EFI_INVALID_PARAMETER) << "wrong interface";
    // The refused call before this one must have removed nothing, or this one could not find both
    // interfaces.
    EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(h, &kGuidA, &x, &kGuidB, &y, nullptr), EFI_SUCCESS);
    EXPECT_FALSE(fw.valid_handle(h));
    // A retired handle gives EFI_INVALID_PARAMETER, unlike a live handle that merely lacks the
    // protocol.
    EXPECT_EQ(bs->HandleProtocol(h, &kGuidA, &got), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(FakeFirmware, ConfigurationTablesAddReplaceRemove) {
    int t1, t2;
    // The firmware may start out with tables of its own, so counts and positions are taken
    // relative to this.
    size_t base = fw.st->NumberOfTableEntries;
    // The checksum is defined over the table with its own CRC field set to zero. The work is done
    // on a copy so that the live table stays intact. Each change to the entry count makes the old
    // checksum stale.
    auto crc_ok = [&] {
        EFI_SYSTEM_TABLE copy = *fw.st;
        copy.Hdr.CRC32 = 0;
        return fake::crc32(&copy, sizeof copy) == fw.st->Hdr.CRC32;
    };
    ASSERT_EQ(bs->InstallConfigurationTable(&kGuidA, &t1), EFI_SUCCESS);
    ASSERT_EQ(bs->InstallConfigurationTable(&kGuidB, &t2), EFI_SUCCESS);
    EXPECT_EQ(fw.st->NumberOfTableEntries, base + 2);
    ASSERT_EQ(bs->InstallConfigurationTable(&kGuidA, &t2), EFI_SUCCESS);   // replace
    EXPECT_EQ(fw.st->NumberOfTableEntries, base + 2);
    EXPECT_EQ(fw.config_table(kGuidA), &t2);
    EXPECT_TRUE(crc_ok());
    ASSERT_EQ(bs->InstallConfigurationTable(&kGuidA, nullptr), EFI_SUCCESS); // remove
    EXPECT_EQ(fw.st->NumberOfTableEntries, base + 1);
    // Removal closes the gap: kGuidB was at base + 1 and has moved down to base.
    EXPECT_TRUE(efi_guid_equal(&fw.st->ConfigurationTable[base].VendorGuid, &kGuidB));
    EXPECT_EQ(bs->InstallConfigurationTable(&kGuidA, nullptr), EFI_NOT_FOUND);
    EXPECT_EQ(bs->InstallConfigurationTable(nullptr, &t1), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(crc_ok());
}

// ------------------------------------------------------------------ variables
TEST_F(FakeFirmware, VariablesBufferSizesAndAttributeRules) {
    constexpr uint32_t BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    ASSERT_EQ(rt->SetVariable(u"Foo", &kGuidA, BS_RT, 5, "hello"), EFI_SUCCESS);

    // 2 is less than the 5 bytes stored, so the call must fail but still report the needed size
    // and the attributes.
    UINTN size = 2;
    uint32_t attr = 0;
    char buf[16];
    EXPECT_EQ(rt->GetVariable(u"Foo", &kGuidA, &attr, &size, buf), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(attr, BS_RT);
    size = sizeof buf;
    EXPECT_EQ(rt->GetVariable(u"Foo", &kGuidA, nullptr, &size, buf), EFI_SUCCESS);
    EXPECT_EQ(std::string(buf, size), "hello");
    EXPECT_EQ(rt->GetVariable(u"Foo", &kGuidB, nullptr, &size, buf), EFI_NOT_FOUND);

    // The cases run in order against one store. The refused ones must leave Foo in place, the
    // append then makes it 8 bytes long, and the last case deletes it.
    struct Case {
        const char *what;
        const CHAR16 *name;
        uint32_t attr;
        UINTN size;
        EFI_STATUS want;
    } cases[] = {
        {"runtime without boot access", u"Bar", EFI_VARIABLE_RUNTIME_ACCESS, 1, EFI_INVALID_PARAMETER},
        {"attributes of an existing variable change", u"Foo", EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, EFI_INVALID_PARAMETER},
        {"empty name", u"", BS_RT, 1, EFI_INVALID_PARAMETER},
        {"unknown attribute bit", u"Bar", BS_RT | 0x100, 1, EFI_INVALID_PARAMETER},
        {"delete of a missing variable", u"Bar", BS_RT, 0, EFI_NOT_FOUND},
        {"append", u"Foo", BS_RT | FAKE_EFI_VARIABLE_APPEND_WRITE, 3, EFI_SUCCESS},
        {"delete by size 0", u"Foo", BS_RT, 0, EFI_SUCCESS},
    };
    for (auto &c : cases)
        EXPECT_EQ(rt->SetVariable(c.name, &kGuidA, c.attr, c.size, "xyz"), c.want) << c.what;
    EXPECT_FALSE(fw.var(u"Foo", kGuidA));

    // With Foo gone, these are the only two variables, under different vendors, and the walk below
    // must find exactly them.
    fw.set_var(u"A", kGuidA, BS_RT, "1");
    fw.set_var(u"LongerName", kGuidB, BS_RT, "2");
    fw.set_read_only(u"A", kGuidA);
    EXPECT_EQ(rt->SetVariable(u"A", &kGuidA, BS_RT, 1, "x"), EFI_WRITE_PROTECTED);

    // GetNextVariableName walks every variable, asking for more room where needed.
    CHAR16 name[64] = {0};
    EFI_GUID g{};
    std::vector<std::u16string> seen;
    for (;;) {
        // A buffer just large enough for the current name: too small for the next one here.
        UINTN given = (std::char_traits<char16_t>::length(name) + 1) * 2, ns = given;
        EFI_STATUS s = rt->GetNextVariableName(&ns, name, &g);
        if (s == EFI_BUFFER_TOO_SMALL) {
            EXPECT_GT(ns, given);
            ns = sizeof name;
            // name is both input and output: it says where the walk stands. The call that was too
            // small must therefore have left it and the GUID unchanged, or the retry would go on
            // from the wrong place.
            s = rt->GetNextVariableName(&ns, name, &g);
        }
        if (s == EFI_NOT_FOUND)
            break;
        ASSERT_EQ(s, EFI_SUCCESS);
        EXPECT_EQ(ns, (std::char_traits<char16_t>::length(name) + 1) * 2);
        seen.push_back(name);
    }
    EXPECT_EQ(seen, (std::vector<std::u16string>{u"A", u"LongerName"}));
    // Two calls for each of the two names, and one that reports the end.
    EXPECT_EQ(fw.calls(Call::GetNextVariableName), 5u) << "both names needed a second call";
    UINTN ns = sizeof name;
    // 10 bytes are the four letters and the terminator. The walk can go on only from a name that
    // exists.
    std::memcpy(name, u"Nope", 10);
    EXPECT_EQ(rt->GetNextVariableName(&ns, name, &g), EFI_INVALID_PARAMETER) << "not an existing variable";
}

// ------------------------------------------------------------------ console
TEST_F(FakeFirmware, ConsoleTracksColumnRowAndAttributes) {
    auto *out = fw.st->ConOut;
    out->OutputString(out, u"abc");
    EXPECT_EQ(out->Mode->CursorColumn, 3);
    out->SetAttribute(out, EFI_TEXT_ATTR(EFI_LIGHTRED, EFI_BLACK));
    // The return and line feed lead to column 0 of row 1, and the two letters then move the cursor
    // to column 2.
    out->OutputString(out, u"\r\nxy");
    EXPECT_EQ(out->Mode->CursorColumn, 2);
    EXPECT_EQ(out->Mode->CursorRow, 1);
    out->OutputString(out, u"\n");
    EXPECT_EQ(out->Mode->CursorColumn, 2) << "a line feed alone keeps the column";
    out->OutputString(out, u"\r");
    EXPECT_EQ(out->Mode->CursorColumn, 0);
    out->EnableCursor(out, 0);

    // One chunk for each OutputString call, holding the attribute in force at that moment.
    // SetAttribute and EnableCursor add none.
    ASSERT_EQ(fw.con_out.chunks.size(), 4u);
    EXPECT_EQ(fw.con_out.chunks[0].attribute, EFI_LIGHTGRAY);
    // Black is 0 in the background bits, so the combined attribute equals the foreground colour
    // alone.
    EXPECT_EQ(fw.con_out.chunks[1].attribute, EFI_LIGHTRED);
    EXPECT_EQ(fw.con_out.chunks[1].text, u"\r\nxy");
    EXPECT_EQ(fw.console_utf8(), "abc\r\nxy\n\r");
    EXPECT_EQ(fw.con_out.cursor_calls, std::vector<bool>{false});
    EXPECT_FALSE(out->Mode->CursorVisible);
    // Colours take up the low seven bits only; 0x80 lies outside them.
    EXPECT_EQ(out->SetAttribute(out, 0x80), EFI_UNSUPPORTED);
    EXPECT_EQ(out->OutputString(out, nullptr), EFI_INVALID_PARAMETER);
}

// ------------------------------------------------------------------ failure injection
TEST_F(FakeFirmware, FailuresAreInjectedAfterCountAndByPredicate) {
    // Two calls pass, the third fails, and the fourth passes again because the rule is used up.
    fw.fail(Call::AllocatePool, EFI_OUT_OF_RESOURCES, /*after*/ 2, /*times*/ 1);
    void *p[4] = {};
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &p[0]), EFI_SUCCESS);
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &p[1]), EFI_SUCCESS);
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &p[2]), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(p[2], nullptr) << "a failing call leaves its arguments alone";
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &p[3]), EFI_SUCCESS);
    // The injected failure counts as a call as well.
    EXPECT_EQ(fw.calls(Call::AllocatePool), 4u);
    for (void *x : p)
        if (x)
            bs->FreePool(x);

    // Without a count, the rule keeps failing every matching call until clear_failures(). The null
    // check is there because the context may have no GUID.
    fw.fail_when(Call::HandleProtocol, EFI_DEVICE_ERROR,
                 [](const fake::CallContext &c) { return c.guid && efi_guid_equal(c.guid, &kGuidB); });
    int x;
    EFI_HANDLE h = fw.install(nullptr, kGuidA, &x);
    fw.install(h, kGuidB, &x);
    void *got;
    EXPECT_EQ(bs->HandleProtocol(h, &kGuidA, &got), EFI_SUCCESS);
    EXPECT_EQ(bs->HandleProtocol(h, &kGuidB, &got), EFI_DEVICE_ERROR);
    EXPECT_EQ(bs->HandleProtocol(h, &kGuidB, &got), EFI_DEVICE_ERROR);
    fw.clear_failures();
    EXPECT_EQ(bs->HandleProtocol(h, &kGuidB, &got), EFI_SUCCESS);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

// ------------------------------------------------------------------ halts
TEST_F(FakeFirmware, HaltingStallDumpsTheConsoleAndExits) {
    fw.st->ConOut->OutputString(fw.st->ConOut, u"Assertion 'x' failed, halting.");
    // An ordinary stall is only recorded and returns, so the test does not really wait.
    EXPECT_EQ(bs->Stall(2500000), EFI_SUCCESS);
    EXPECT_EQ(fw.stalls, std::vector<uint64_t>{2500000});
    // The stall that marks a halt ends the process, so it runs in a child. The pattern is matched
    // against the child's stderr, which is where the console text has to appear.
    EXPECT_EXIT(bs->Stall(fake::kHaltStallMicroseconds), testing::ExitedWithCode(fake::kHaltExitCode),
                "Assertion 'x' failed, halting\\.");
}

// ------------------------------------------------------------------ images
EFI_STATUS EFIAPI exiting_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
    // Exit does not come back here: control returns to whoever called StartImage, with
    // EFI_ABORTED. If it did come back, the start would report EFI_SUCCESS and the test would
    // notice.
    st->BootServices->Exit(image, EFI_ABORTED, 0, nullptr);
    return EFI_SUCCESS; // not reached
}

TEST_F(FakeFirmware, ImagesLoadStartAndExit) {
    // The least that passes for a PE image: "MZ" at the start and, at 0x3c, the little-endian
    // offset 0x80 of the "PE" signature. The remaining bytes stay zero.
    std::vector<uint8_t> pe(0x100, 0);
    pe[0] = 'M';
    pe[1] = 'Z';
    pe[0x3c] = 0x80;
    std::memcpy(&pe[0x80], "PE\0\0", 4);
    EFI_HANDLE img = nullptr;
    // With 4 bytes the "MZ" is there, but the offset at 0x3c lies beyond the end of the data.
    EXPECT_EQ(bs->LoadImage(0, fw.image, nullptr, pe.data(), 4, &img), EFI_UNSUPPORTED) << "not a PE image";
    ASSERT_EQ(bs->LoadImage(0, fw.image, nullptr, pe.data(), pe.size(), &img), EFI_SUCCESS);
    EFI_LOADED_IMAGE_PROTOCOL *li = fw.loaded_image(img);
    ASSERT_NE(li, nullptr);
    EXPECT_EQ(li->ParentHandle, fw.image);
    EXPECT_EQ(li->ImageSize, pe.size());
    EXPECT_EQ(fw.load_image_calls.back().source, pe);

    // The image holds no code, so a host function is set as its entry point.
    fw.set_entry(img, exiting_entry);
    EXPECT_EQ(bs->StartImage(img, nullptr, nullptr), EFI_ABORTED) << "Exit returns from StartImage";
    EXPECT_EQ(fw.exit_calls.size(), 1u);
    EXPECT_EQ(fw.start_image_calls.back().status, EFI_ABORTED);

    // This hook would report success, so the error below shows that a second start is refused
    // before the hook has a say.
    fw.on_start_image = [](EFI_HANDLE) { return EFI_SUCCESS; };
    EXPECT_EQ(bs->StartImage(img, nullptr, nullptr), EFI_INVALID_PARAMETER) << "already started";
    EXPECT_EQ(bs->UnloadImage(img), EFI_UNSUPPORTED) << "started image without Unload";
}

// ------------------------------------------------------------------ fake protocols
TEST_F(FakeFirmware, FileSystemReadsFoldersAndKeepsACloseLedger) {
    fake::FileSystem fs(fw);
    // Only files are added; the folders on their paths come into being with them and can be opened
    // below.
    fs.add_file(u"\\EFI\\Images\\a.efi", "AAAA");
    fs.add_file(u"\\EFI\\Images\\bb.efi", "B");
    fs.install();
    void *p;
    ASSERT_EQ(bs->LocateProtocol(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr, &p), EFI_SUCCESS);
    auto *sfs = (EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *)p;
    EFI_FILE_PROTOCOL *root, *dir, *f;
    ASSERT_EQ(sfs->OpenVolume(sfs, &root), EFI_SUCCESS);
    ASSERT_EQ(root->Open(root, &dir, u"efi\\IMAGES", EFI_FILE_MODE_READ, 0), EFI_SUCCESS) << "names fold case";
    EXPECT_EQ(root->Open(root, &f, u"\\EFI\\none", EFI_FILE_MODE_READ, 0), EFI_NOT_FOUND);

    std::vector<std::u16string> names;
    alignas(8) uint8_t buf[256];
    for (;;) {
        // size is reset on every round, as Read overwrites it. No entry has an empty name, so each
        // one is first refused with the size it needs and then read again.
        UINTN size = offsetof(EFI_FILE_INFO, FileName) + 2; // room for an empty name only
        EFI_STATUS s = dir->Read(dir, &size, buf);
        if (s == EFI_BUFFER_TOO_SMALL) {
            auto need = size;
            EXPECT_GT(need, offsetof(EFI_FILE_INFO, FileName) + 2);
            // The refused read must not have moved on to the next entry, or names would be missing
            // from the list.
            s = dir->Read(dir, &size, buf);
            ASSERT_EQ(s, EFI_SUCCESS);
            EXPECT_EQ(size, need);
        }
        ASSERT_EQ(s, EFI_SUCCESS);
        // A successful read of 0 bytes marks the end of a folder.
        if (size == 0)
            break;
        auto *info = (EFI_FILE_INFO *)buf;
        EXPECT_EQ(info->Size, size);
        names.push_back(info->FileName);
        if (names.back() == u"a.efi")
            EXPECT_EQ(info->FileSize, 4u);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u".", u"..", u"a.efi", u"bb.efi"}));

    ASSERT_EQ(dir->Open(dir, &f, u"a.efi", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
    char data[8];
    // In goes the room of 8 bytes, out comes the 4 actually read.
    UINTN n = sizeof data;
    ASSERT_EQ(f->Read(f, &n, data), EFI_SUCCESS);
    EXPECT_EQ(std::string(data, n), "AAAA");
    n = 1;
    EXPECT_EQ(f->Write(f, &n, "x"), EFI_ACCESS_DENIED) << "opened for reading";
    EXPECT_EQ(f->Close(f), EFI_SUCCESS);
    // The file is closed, while root and dir are still open.
    EXPECT_EQ(fs.open_handles(), 2u) << fs.open_report();
    // Closing twice is also entered as an error in the firmware's own ledger.
    EXPECT_EQ(f->Close(f), EFI_INVALID_PARAMETER) << "closed twice";
    EXPECT_EQ(fw.errors().size(), 1u);
    dir->Close(dir);
    root->Close(root);
    EXPECT_TRUE(fs.all_closed());
}

TEST_F(FakeFirmware, BlockIoChecksReads) {
    std::vector<uint8_t> disk(8 * 512);
    // Every byte holds the number of its block, so the data shows which blocks were read.
    for (size_t i = 0; i < disk.size(); i++)
        disk[i] = (uint8_t)(i / 512);
    fake::BlockIo blk(fw, disk);
    blk.media.IoAlign = 8;
    auto *b = blk.protocol();
    // The alignment lets buf itself meet IoAlign, while buf + 1 is sure to miss it.
    alignas(8) uint8_t buf[1025];
    // The disk has blocks 0 to 7. Two blocks from 6 just fit, whereas two from 7 would need block
    // 8. Each refused case breaks a single rule, so its status can be told from the others.
    struct Case {
        const char *what;
        uint32_t media;
        EFI_LBA lba;
        UINTN size;
        uint8_t *buf;
        EFI_STATUS want;
    } cases[] = {
        {"two blocks", 1, 6, 1024, buf, EFI_SUCCESS},
        {"past the last block", 1, 7, 1024, buf, EFI_INVALID_PARAMETER},
        {"start past the end", 1, 8, 512, buf, EFI_INVALID_PARAMETER},
        {"not a block multiple", 1, 0, 100, buf, EFI_BAD_BUFFER_SIZE},
        {"misaligned buffer", 1, 0, 512, buf + 1, EFI_INVALID_PARAMETER},
        {"other media", 2, 0, 512, buf, EFI_MEDIA_CHANGED},
        {"null buffer", 1, 0, 512, nullptr, EFI_INVALID_PARAMETER},
    };
    for (auto &c : cases)
        EXPECT_EQ(b->ReadBlocks(b, c.media, c.lba, c.size, c.buf), c.want) << c.what;
    EXPECT_EQ(b->ReadBlocks(b, 1, 6, 1024, buf), EFI_SUCCESS);
    // 1024 bytes from block 6 are blocks 6 and 7, so the first byte is 6 and the last is 7.
    EXPECT_EQ(buf[0], 6);
    EXPECT_EQ(buf[1023], 7);
}

TEST_F(FakeFirmware, Tcg2ExtendsPcrsAndReportsTheRealCapabilityLayout) {
    fake::Tcg2 tpm(fw);
    tpm.install();
    auto *p = tpm.protocol();
    // The first byte is the size field, by which the caller says how much room it has.
    uint8_t cap[36] = {36};
    ASSERT_EQ(p->GetCapability(p, (EFI_TCG2_BOOT_SERVICE_CAPABILITY *)cap), EFI_SUCCESS);
    // Checked at its raw offset and not through the struct, so that a wrong padding in the
    // declaration cannot hide.
    EXPECT_EQ(cap[16], 1) << "TPMPresentFlag";
    uint8_t small[36] = {20};
    EXPECT_EQ(p->GetCapability(p, (EFI_TCG2_BOOT_SERVICE_CAPABILITY *)small), EFI_BUFFER_TOO_SMALL);
    // A caller that offers 20 bytes is told the size that is needed.
    EXPECT_EQ(small[0], 36);

    const char data[] = "measured bytes";
    // The event is packed: total size at 0, then a 14-byte header (4 + 2 + 4 + 4) from offset 4,
    // and the data from 18. The PCR number at 10 and the type at 14 are not aligned, so every
    // field is copied in with memcpy.
    alignas(4) uint8_t ev[18 + 4] = {};
    uint32_t size = sizeof ev, hs = 14, pcr = 11, type = EV_IPL;
    uint16_t ver = 1;
    memcpy(ev, &size, 4);
    memcpy(ev + 4, &hs, 4);
    memcpy(ev + 8, &ver, 2);
    memcpy(ev + 10, &pcr, 4);
    memcpy(ev + 14, &type, 4);
    memcpy(ev + 18, "abc", 4);
    ASSERT_EQ(p->HashLogExtendEvent(p, 0, (uintptr_t)data, strlen(data), (EFI_TCG2_EVENT *)ev), EFI_SUCCESS);
    ASSERT_EQ(tpm.events.size(), 1u);
    EXPECT_EQ(tpm.events[0].index, 11u);
    EXPECT_EQ(tpm.events[0].event, (std::vector<uint8_t>{'a', 'b', 'c', 0}));

    // Extending means hashing the old PCR value followed by the digest of the data. PCR 11 starts
    // as 32 zero bytes, so the first half of cat stays zero and the second takes the digest.
    uint8_t d[32], pcrv[32], cat[64] = {};
    SHA256((const uint8_t *)data, strlen(data), d);
    memcpy(cat + 32, d, 32);
    SHA256(cat, 64, pcrv);
    EXPECT_EQ(0, memcmp(tpm.pcrs[11].data(), pcrv, 32));

    // PCRs run from 0 to 23, so 24 is the first number out of range.
    pcr = 24;
    memcpy(ev + 10, &pcr, 4);
    EXPECT_EQ(p->HashLogExtendEvent(p, 0, (uintptr_t)data, 1, (EFI_TCG2_EVENT *)ev), EFI_INVALID_PARAMETER);
}

TEST_F(FakeFirmware, LoadFile2ClientAndServer) {
    fake::DevicePath dp;
    dp.vendor_media(TOVAN_EFI_INITRD_MEDIA_GUID);
    fake::LoadFile2Server srv(fw, {1, 2, 3});
    srv.install(dp);
    // The client calls twice: once to learn the size, which answers EFI_BUFFER_TOO_SMALL, and once
    // for the data. Both statuses are kept.
    auto r = fake::load_file2(fw, dp);
    EXPECT_EQ(r.size_status, EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(FakeFirmware, GopBltFillsAndCopies) {
    fake::Gop gop(fw, 16, 8);
    auto *g = gop.protocol();
    // Fields are in the order blue, green, red, so red lands in bits 16 to 23 of the pixel value.
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL red{0, 0, 0xff, 0};
    // Fills 3 by 2 pixels from (2, 1): columns 2 to 4 and rows 1 to 2. (4, 2) is the last one
    // inside, and (5, 2) must stay untouched.
    ASSERT_EQ(g->Blt(g, &red, EfiBltVideoFill, 0, 0, 2, 1, 3, 2, 0), EFI_SUCCESS);
    EXPECT_EQ(gop.pixel(2, 1), 0x00ff0000u);
    EXPECT_EQ(gop.pixel(4, 2), 0x00ff0000u);
    EXPECT_EQ(gop.pixel(5, 2), 0u);
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL img[4] = {{1, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}, {4, 0, 0, 0}};
    // Two by two pixels from (14, 6) end exactly in the bottom right corner. The buffer is read
    // row by row, so its fourth pixel goes to (15, 7).
    ASSERT_EQ(g->Blt(g, img, EfiBltBufferToVideo, 0, 0, 14, 6, 2, 2, 0), EFI_SUCCESS);
    EXPECT_EQ(gop.pixel(15, 7), 4u);
    // One column further right would need column 16, and the screen ends at 15.
    EXPECT_EQ(g->Blt(g, img, EfiBltBufferToVideo, 0, 0, 15, 6, 2, 2, 0), EFI_INVALID_PARAMETER) << "off screen";
}

} // namespace
