// The initrd: LoadFile2 provider (one size call, one data call), initrd= files joined from the
// image's volume, the PCR 9 tagged event, the initrd table, and clean failure paths.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake-firmware.h"
#include "config-table.h"
#include "initrd.h"
#include "measure.h"
#include "memory-map.h"
#include "stub-firmware.h"
#include "stub-options.h"

namespace {

// Passed where a test puts no bound on an address. As the last limit beside 0x7fffffff, it leaves
// the load free to go anywhere once the lower range is exhausted.
constexpr uint64_t NO_LIMIT = UINT64_MAX;

// Byte i is i * 131 + seed + (i >> 12), cut to 8 bits. Since 4096 * 131 is a multiple of 256, the
// page number in the last term is what sets neighbouring pages apart: with seed 4, byte 0 is 4 and
// byte 4096 is 5. A page copied to the wrong place therefore shows up in the comparison.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(i * 131 + seed + (i >> 12));
    return v;
}

// fw must stay the first member: tpm and fs are built on it and, destroyed in reverse order, go
// before it.
struct InitrdTest : testing::Test {
    fake::Firmware fw;
    fake::Tcg2 tpm{fw};
    fake::FileSystem fs{fw};
    EFI_HANDLE volume = nullptr;

    // The code under test reads globals, so each test starts by pointing them at its own firmware
    // and clearing the options. Without the reset, a noinitrd or nochunk set by one test would
    // reach the next.
    InitrdTest() {
        efi_system_table = fw.st;
        firmware_is_64bit = 1;
        stub_options = {};
        text_to_path = nullptr;
        tpm.install();
        volume = fs.install();
    }
    // fw is destroyed right after this body, so the global system table pointer must not outlive
    // it.
    ~InitrdTest() override {
        efi_system_table = nullptr;
        text_to_path = nullptr;
    }
    // Makes a new loaded image whose device is the fixture's volume. That device handle is how
    // names in initrd= options lead to the files added to fs.
    EFI_LOADED_IMAGE_PROTOCOL *image(const std::u16string &options) {
        fake::ImageSpec spec;
        spec.load_options = options;
        spec.has_load_options = true;
        spec.device_handle = volume;
        return fw.loaded_image(fw.make_image(spec));
    }
    static fake::DevicePath media_path() { return fake::DevicePath().vendor_media(TOVAN_EFI_INITRD_MEDIA_GUID); }
    // Copies the bytes out, so the result stays usable after the pages are freed. The range itself
    // must still be allocated when this is called.
    std::vector<uint8_t> memory(uint64_t address, uint64_t size) {
        const uint8_t *p = (const uint8_t *)(uintptr_t)address;
        return std::vector<uint8_t>(p, p + size);
    }
    // Searches everything recorded on the console so far, so a test that checks the same message
    // for several cases must reset the record between them.
    bool said(const char *text) const { return fw.console_utf8().find(text) != std::string::npos; }
    // Everything the load kept: the initrd pages and the table. Frees both.
    void release(initrd_table *t) {
        ASSERT_TRUE(fw.is_pool(t));
        // size and base are read from the table, so the pages go first and the pool holding the
        // table goes last. Installing a null table in between removes the firmware's entry before
        // its memory is freed.
        free_pages_range(t->size, t->base);
        fw.bs->InstallConfigurationTable(&TOVAN_EFI_INITRD_MEDIA_GUID, nullptr);
        fw.bs->FreePool(t);
    }
};

TEST_F(InitrdTest, MediaPathBytes) {
    // The 24 bytes are a vendor media node of 20 (a 4-byte header and the 16-byte GUID) and a
    // 4-byte end node. Comparing whole vectors checks the length of the expected path as well.
    EXPECT_EQ(std::vector<uint8_t>(initrd_media_path, initrd_media_path + 24), media_path().bytes());
}

TEST_F(InitrdTest, ProviderServesTheInitrdInTwoCalls) {
    const auto data = pattern(5 << 20, 1);
    fake::LoadFile2Server provider(fw, data);
    provider.install(media_path());
    initrd_table *t = nullptr;
    // No file called ignored.img exists on the volume, and the count of OpenVolume calls below
    // shows that the option was not even tried.
    ASSERT_EQ(load_initrd(image(u"initrd=\\ignored.img"), 0x7fffffff, NO_LIMIT, &t), EFI_SUCCESS);
    EXPECT_EQ(provider.calls, 2u);
    EXPECT_EQ(fw.calls(fake::Call::OpenVolume), 0u) << "initrd= options are ignored when a provider exists";
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(fw.config_table(TOVAN_EFI_INITRD_MEDIA_GUID), t);
    EXPECT_EQ(t->size, data.size());
    EXPECT_EQ(memory(t->base, t->size), data);

    ASSERT_EQ(tpm.events.size(), 1u);
    const fake::MeasuredEvent &e = tpm.events[0];
    EXPECT_EQ(e.index, 9u);
    EXPECT_EQ(e.type, 6u);
    EXPECT_EQ(e.data, data);
    // The expected event is an id, a little-endian data size and the text. The size 13 is the 12
    // characters of the text plus its terminating NUL, which sizeof text includes too.
    std::vector<uint8_t> tag = {0xec, 0x22, 0x3b, 0x8f, 13, 0, 0, 0};
    const char text[] = "Tovan initrd";
    tag.insert(tag.end(), text, text + sizeof text);
    EXPECT_EQ(e.event, tag);
    // Replaying the one logged digest must give the register's value, so the log and the register
    // agree and nothing else was extended into it.
    EXPECT_EQ(tpm.pcrs[9], fake::Tcg2::replay({e.digest}));
    release(t);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(InitrdTest, NoInitrdAsksNobody) {
    fake::LoadFile2Server provider(fw, pattern(100, 2));
    provider.install(media_path());
    // Both a provider and an initrd= option are present, so a null table can only come from the
    // option being honoured before either source is asked.
    stub_options.noinitrd = true;
    initrd_table *t = nullptr;
    EXPECT_EQ(load_initrd(image(u"initrd=\\a.img"), 0x7fffffff, NO_LIMIT, &t), EFI_SUCCESS);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(provider.calls, 0u);
    EXPECT_TRUE(tpm.events.empty());
}

// A provider of the test's own, answering the size call as told.
struct OddProvider {
    // Must stay the first member: load() receives a pointer to this field and casts it to the
    // whole OddProvider.
    EFI_LOAD_FILE2_PROTOCOL proto;
    EFI_STATUS size_status;
    UINTN size;
    uint32_t calls = 0;
    // Reports the configured size and status whatever the arguments are and never writes to the
    // buffer. A caller that went on to a data call would show up in the calls counter.
    static EFI_STATUS EFIAPI load(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN, UINTN *size, void *) {
        OddProvider *p = reinterpret_cast<OddProvider *>(self);
        p->calls++;
        *size = p->size;
        return p->size_status;
    }
};

TEST_F(InitrdTest, ProviderFailuresEndTheLoadAndFreeItsPages) {
    initrd_table *t = nullptr;
    {   // The data call fails.
        fake::LoadFile2Server provider(fw, pattern(10000, 3));
        EFI_HANDLE h = provider.install(media_path());
        // With after set to 1, the size call passes and the data call fails, at a point where
        // pages for the 10000 bytes are already held. The caller sees EFI_LOAD_ERROR, printed as
        // 0x8000000000000001, and not the device error itself.
        fw.fail(fake::Call::LoadFile2, EFI_DEVICE_ERROR, /*after*/ 1);
        EXPECT_EQ(load_initrd(image(u""), 0x7fffffff, NO_LIMIT, &t), EFI_LOAD_ERROR);
        EXPECT_TRUE(said("EFI stub: ERROR: Failed to load initrd: 0x8000000000000001"));
        fw.clear_failures();
        // The provider dies at the end of this block and the cases below install their own on the
        // same path, so this one has to leave the firmware first.
        fw.uninstall(h, EFI_LOAD_FILE2_PROTOCOL_GUID);
    }
    struct Case {
        EFI_STATUS size_status;
        UINTN size;
        EFI_STATUS want;
    };
    // Only EFI_BUFFER_TOO_SMALL with a non-zero size is a usable answer to the size call. In the
    // last row, rounding up to pages by adding 4095 to UINT64_MAX - 10 would wrap to 4084, so the
    // size has to be refused before such a sum is relied on.
    const Case cases[] = {
        {EFI_NOT_FOUND, 0, EFI_LOAD_ERROR},                    // e.g. an empty initrd: not the answer asked for
        {EFI_SUCCESS, 100, EFI_LOAD_ERROR},
        {EFI_BUFFER_TOO_SMALL, 0, EFI_LOAD_ERROR},             // "too small" for nothing
        {EFI_BUFFER_TOO_SMALL, UINT64_MAX - 10, EFI_OUT_OF_RESOURCES},   // no wrap to a few pages
    };
    for (const Case &c : cases) {
        // odd lives for one iteration, hence the uninstall at the end of the loop body.
        OddProvider odd{{OddProvider::load}, c.size_status, c.size};
        EFI_HANDLE h = fw.add_device(media_path());
        fw.install(h, EFI_LOAD_FILE2_PROTOCOL_GUID, &odd.proto);
        EXPECT_EQ(load_initrd(image(u""), 0x7fffffff, NO_LIMIT, &t), c.want) << c.size;
        // One call means that no data call follows an unusable size answer.
        EXPECT_EQ(odd.calls, 1u);
        fw.uninstall(h, EFI_LOAD_FILE2_PROTOCOL_GUID);
    }
    EXPECT_EQ(t, nullptr);
    EXPECT_TRUE(tpm.events.empty());
    EXPECT_EQ(fw.live_pages().size(), 0u) << fw.ledger_report();
}

TEST_F(InitrdTest, ShortDeliveryStillOwnsThePagesAsAllocated) {
    // The size call announces three pages' worth, the data call delivers 100 bytes: the table
    // says 100, and the caller's owner gives back the three pages that were allocated.
    struct Short {
        EFI_LOAD_FILE2_PROTOCOL proto;
        static EFI_STATUS EFIAPI load(EFI_LOAD_FILE2_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN, UINTN *size,
                                      void *buffer) {
            // A null buffer marks the size call. 10000 bytes need three pages, since two hold only
            // 8192.
            if (!buffer) {
                *size = 10000;
                return EFI_BUFFER_TOO_SMALL;
            }
            memset(buffer, 0x5a, 100);
            *size = 100;
            return EFI_SUCCESS;
        }
    } provider{{Short::load}};
    fw.install(fw.add_device(media_path()), EFI_LOAD_FILE2_PROTOCOL_GUID, &provider.proto);
    initrd_table *t = nullptr;
    {
        // The inner scope matters: pages gives the memory back at the closing brace, before the
        // leak check. The table's size of 100 would account for just one page, so the count of
        // three has to come from this owner.
        PageBlock pages;
        ASSERT_EQ(load_initrd(image(u""), 0x7fffffff, NO_LIMIT, &t, &pages), EFI_SUCCESS);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->size, 100u);
        EXPECT_EQ(pages.addr, t->base);
        EXPECT_EQ(pages.n_pages, 3u);
    }
    // The pages are already gone with their owner, so only the table entry and its pool remain to
    // be released, the entry first.
    fw.bs->InstallConfigurationTable(&TOVAN_EFI_INITRD_MEDIA_GUID, nullptr);
    fw.bs->FreePool(t);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(InitrdTest, NoProviderNoOptionsOrNoImageMeansNoInitrd) {
    initrd_table *t = nullptr;
    // Having no initrd is a normal boot: success, a null table and, as the last check shows, not a
    // word on the console.
    EXPECT_EQ(load_initrd(image(u"root=/dev/sda"), 0x7fffffff, NO_LIMIT, &t), EFI_SUCCESS);
    EXPECT_EQ(load_initrd(nullptr, 0x7fffffff, NO_LIMIT, &t), EFI_SUCCESS);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(fw.console_utf8(), "");
}

// ---------------------------------------------------------------- initrd= files
TEST_F(InitrdTest, FilesAreJoinedInOptionOrder) {
    // 4097 bytes take two pages, and 4097 + 4095 is exactly 8192, so the joined data fills them to
    // the last byte without a second allocation.
    const auto a = pattern(4097, 4), b = pattern(4095, 5);
    fs.add_file(u"\\a.img", a);
    fs.add_file(u"\\b\\c.img", b);
    const uint64_t page_calls = fw.calls(fake::Call::AllocatePages);
    initrd_table *t = nullptr;
    // The second option spells its path with slashes while the file was added with backslashes, so
    // the load has to convert them.
    ASSERT_EQ(load_initrd(image(u"initrd=\\a.img quiet initrd=/b/c.img"), 0x7fffffff, NO_LIMIT, &t), EFI_SUCCESS);
    ASSERT_NE(t, nullptr);
    auto joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    EXPECT_EQ(memory(t->base, t->size), joined);
    // The counter runs for the whole life of the firmware, hence the difference from the value
    // taken before the load.
    EXPECT_EQ(fw.calls(fake::Call::AllocatePages) - page_calls, 1u) << "the second file fits the first file's pages";
    // The limit is the highest address allowed, so the last byte is compared with it and not the
    // end of the range.
    EXPECT_LE(t->base + t->size - 1, 0x7fffffffu);
    EXPECT_TRUE(fs.all_closed()) << fs.open_report();
    // The files are measured once as a whole, not one event per file.
    ASSERT_EQ(tpm.events.size(), 1u);
    EXPECT_EQ(tpm.events[0].data, joined);
    release(t);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(InitrdTest, GrowingCopiesAndFreesTheOldPages) {
    // 4097 + 5000 is 9097 bytes, more than the two pages of the first file hold, so the second
    // file forces a larger allocation.
    const auto a = pattern(4097, 6), b = pattern(5000, 7);
    fs.add_file(u"\\a.img", a);
    fs.add_file(u"\\b.img", b);
    uint64_t base = 0, size = 0;
    // The 14 is the length of the option name in bytes: seven characters of two bytes.
    ASSERT_EQ(load_files_from_option(image(u"xinitrd=a.img initrd=b.img"), u"initrd=", 14, 0x7fffffff, NO_LIMIT,
                                     &base, &size),
              EFI_SUCCESS);
    auto joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    EXPECT_EQ(memory(base, size), joined) << "'xinitrd=' names a file too";
    // One live range means that the smaller one was freed after its contents were copied.
    EXPECT_EQ(fw.live_pages().size(), 1u);
    free_pages_range(size, base);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(InitrdTest, ChunkedReadsUnlessNochunk) {
    // With chunks of 1 MiB this size takes three reads: two full ones and one of 524291 bytes. A
    // single read is expected when nochunk is set.
    fs.add_file(u"\\big.img", pattern((5 << 19) + 3, 8));   // 2.5 MiB and 3 bytes
    for (bool nochunk : {false, true}) {
        stub_options.nochunk = nochunk;
        const uint64_t reads = fw.calls(fake::Call::FileRead);
        uint64_t base = 0, size = 0;
        ASSERT_EQ(load_files_from_option(image(u"initrd=big.img"), u"initrd=", 14, NO_LIMIT, NO_LIMIT, &base, &size),
                  EFI_SUCCESS);
        EXPECT_EQ(fw.calls(fake::Call::FileRead) - reads, nochunk ? 1u : 3u);
        free_pages_range(size, base);
    }
}

TEST_F(InitrdTest, SoftLimitFallsBackOnlyWhenMemoryRunsOut) {
    fs.add_file(u"\\a.img", pattern(9000, 9));
    uint64_t base = 0, size = 0;
    // This hits the attempt below the soft limit. Success then means that a second attempt was
    // made under the hard limit; the device error further down must be returned without such a
    // retry.
    fw.fail(fake::Call::AllocatePages, EFI_OUT_OF_RESOURCES);
    ASSERT_EQ(load_files_from_option(image(u"initrd=a.img"), u"initrd=", 14, 0x7fffffff, NO_LIMIT, &base, &size),
              EFI_SUCCESS);
    EXPECT_EQ(size, 9000u);
    free_pages_range(size, base);
    fw.clear_failures();
    fw.fail(fake::Call::AllocatePages, EFI_DEVICE_ERROR);
    EXPECT_EQ(load_files_from_option(image(u"initrd=a.img"), u"initrd=", 14, 0x7fffffff, NO_LIMIT, &base, &size),
              EFI_DEVICE_ERROR);
    EXPECT_TRUE(said("EFI stub: ERROR: Failed to allocate memory for files"));
    // A file larger than the hard limit is refused before any allocation.
    fw.clear_failures();
    const uint64_t calls = fw.calls(fake::Call::AllocatePages);
    // The hard limit 0x1fff leaves room for addresses up to 8191, and the file has 9000 bytes, so
    // no placement could satisfy it.
    EXPECT_EQ(load_files_from_option(image(u"initrd=a.img"), u"initrd=", 14, 0x1000, 0x1fff, &base, &size),
              EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.calls(fake::Call::AllocatePages), calls);
    EXPECT_TRUE(fs.all_closed()) << fs.open_report();
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(InitrdTest, EmptyFilesMeanNoInitrd) {
    fs.add_file(u"\\empty.img", std::vector<uint8_t>{});
    // Starting from 1 makes it visible that both outputs are set to zero even though the call does
    // not succeed.
    uint64_t base = 1, size = 1;
    EXPECT_EQ(load_files_from_option(image(u"initrd=empty.img initrd=empty.img"), u"initrd=", 14, NO_LIMIT, NO_LIMIT,
                                     &base, &size),
              EFI_NOT_READY);
    EXPECT_EQ(base, 0u);
    EXPECT_EQ(size, 0u);
    initrd_table *t = nullptr;
    // EFI_NOT_READY from the file loader becomes success without a table here, so an empty initrd
    // does not stop the boot.
    EXPECT_EQ(load_initrd(image(u"initrd=empty.img"), 0x7fffffff, NO_LIMIT, &t), EFI_SUCCESS);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(load_files_from_option(image(u"initrd=a"), u"initrd=", 14, NO_LIMIT, NO_LIMIT, nullptr, &size),
              EFI_INVALID_PARAMETER);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(InitrdTest, FileFailuresFreeEverythingLoadedSoFar) {
    fs.add_file(u"\\a.img", pattern(3000, 10));
    fs.add_file(u"\\b.img", pattern(3000, 11));
    struct Case {
        const char16_t *options;
        fake::Call fail;
        uint64_t after;
        const char *message;
    };
    // Count_ injects nothing, and the missing file is the failure itself. The other rows let the
    // first file's call through and fail the second, so pages with the first file's data are held
    // at that moment. The OpenVolume row works because the volume is opened again for the second
    // file.
    const Case cases[] = {
        {u"initrd=a.img initrd=missing.img", fake::Call::Count_, 0, "ERROR: Failed to open file: missing.img"},
        {u"initrd=a.img initrd=b.img", fake::Call::FileGetInfo, 1, "ERROR: Failed to get file info"},
        {u"initrd=a.img initrd=b.img", fake::Call::FileRead, 1, "ERROR: Failed to read file"},
        {u"initrd=a.img initrd=b.img", fake::Call::OpenVolume, 1, "ERROR: Failed to open volume"},
    };
    for (const Case &c : cases) {
        // All cases print the same "Failed to load initrd" line, so without the reset a later case
        // could pass on an earlier case's message.
        fw.con_out.reset_record();
        if (c.fail != fake::Call::Count_)
            fw.fail(c.fail, EFI_DEVICE_ERROR, c.after);
        initrd_table *t = nullptr;
        EXPECT_NE(load_initrd(image(c.options), 0x7fffffff, NO_LIMIT, &t), EFI_SUCCESS) << c.message;
        EXPECT_TRUE(said(c.message)) << fw.console_utf8();
        EXPECT_TRUE(said("ERROR: Failed to load initrd: 0x")) << c.message;
        EXPECT_EQ(t, nullptr);
        EXPECT_TRUE(fs.all_closed()) << c.message << fs.open_report();
        EXPECT_EQ(fw.live_pages().size(), 0u) << c.message;
        fw.clear_failures();
    }
    EXPECT_TRUE(tpm.events.empty());
}

TEST_F(InitrdTest, NoFileSystemOnTheImageDeviceIsNoInitrd) {
    fake::ImageSpec spec;
    spec.load_options = u"initrd=a.img";
    spec.has_load_options = true;
    // A bare handle without any protocol stands in for the volume, which is why the image is not
    // made with image(). The load reports the problem but still succeeds without an initrd.
    spec.device_handle = fw.new_handle();
    initrd_table *t = nullptr;
    EXPECT_EQ(load_initrd(fw.loaded_image(fw.make_image(spec)), 0x7fffffff, NO_LIMIT, &t), EFI_SUCCESS);
    EXPECT_EQ(t, nullptr);
    EXPECT_TRUE(said("EFI stub: ERROR: Failed to handle fs_proto"));
}

// A volume whose one file claims 100 bytes but whose reads deliver none.
struct StuckVolume {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL fs{};
    EFI_FILE_PROTOCOL file{};
    uint32_t reads = 0, closes = 0;
    // The lambdas below become plain function pointers and cannot capture, so they reach the
    // object through this pointer. Only one StuckVolume can be in use at a time.
    static StuckVolume *self;
    StuckVolume() {
        self = this;
        // The volume root and the opened file are the same object, so one closes counter covers
        // both and should end at 2.
        fs.OpenVolume = [](EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, EFI_FILE_PROTOCOL **root) EFIAPI -> EFI_STATUS {
            *root = &self->file;
            return EFI_SUCCESS;
        };
        file.Open = [](EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **out, const CHAR16 *, uint64_t, uint64_t) EFIAPI -> EFI_STATUS {
            *out = &self->file;
            return EFI_SUCCESS;
        };
        file.Close = [](EFI_FILE_PROTOCOL *) EFIAPI -> EFI_STATUS {
            self->closes++;
            return EFI_SUCCESS;
        };
        // 82 is the 80 bytes of fixed fields plus an empty file name's two-byte NUL.
        file.GetInfo = [](EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN *size, void *buffer) EFIAPI -> EFI_STATUS {
            memset(buffer, 0, *size);
            ((EFI_FILE_INFO *)buffer)->Size = 82;
            ((EFI_FILE_INFO *)buffer)->FileSize = 100;
            return EFI_SUCCESS;
        };
        // Success with zero bytes is what a read at the end of a file returns. A loop waiting for
        // all 100 bytes would never finish, so the loader must treat this as an error.
        file.Read = [](EFI_FILE_PROTOCOL *, UINTN *size, void *) EFIAPI -> EFI_STATUS {
            self->reads++;
            *size = 0;
            return EFI_SUCCESS;
        };
    }
};
StuckVolume *StuckVolume::self;

TEST_F(InitrdTest, ReadWithoutProgressFails) {
    StuckVolume stuck;
    fake::ImageSpec spec;
    spec.load_options = u"initrd=a.img";
    spec.has_load_options = true;
    spec.device_handle = fw.install(nullptr, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &stuck.fs);
    uint64_t base = 0, size = 0;
    EXPECT_EQ(load_files_from_option(fw.loaded_image(fw.make_image(spec)), u"initrd=", 14, NO_LIMIT, NO_LIMIT, &base,
                                     &size),
              EFI_LOAD_ERROR);
    EXPECT_EQ(stuck.reads, 1u);
    EXPECT_EQ(stuck.closes, 2u) << "file and volume";
    EXPECT_TRUE(said("ERROR: Failed to read file"));
    EXPECT_EQ(fw.live_pages().size(), 0u);
}

// ---------------------------------------------------------------- measurement and tables
TEST_F(InitrdTest, ConfidentialMeasurementWithoutTcg2) {
    // The fixture installed the TCG2 protocol, so it has to go before the other measurement
    // protocol can be reached.
    fw.uninstall(fw.handles_with(EFI_TCG2_PROTOCOL_GUID)[0], EFI_TCG2_PROTOCOL_GUID);
    const uint8_t blob[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(measure_tagged_blob((uint64_t)(uintptr_t)blob, 5, TAGGED_EVENT_INITRD), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.console_utf8(), "") << "no protocol: silently unsupported";

    fake::CcMeasurement cc(fw);
    cc.install();
    EXPECT_EQ(measure_tagged_blob((uint64_t)(uintptr_t)blob, 5, TAGGED_EVENT_LOAD_OPTIONS), EFI_SUCCESS);
    ASSERT_EQ(cc.events.size(), 1u);
    EXPECT_EQ(cc.events[0].index, 3u) << "PCR 9 mapped to its measurement register";
    // A protocol is present now, so failing to map the register earns a warning, unlike the silent
    // case above. The status printed is EFI_UNSUPPORTED.
    cc.map_pcr = [](uint32_t, uint32_t *) { return EFI_UNSUPPORTED; };
    EXPECT_EQ(measure_tagged_blob((uint64_t)(uintptr_t)blob, 5, TAGGED_EVENT_INITRD), EFI_UNSUPPORTED);
    EXPECT_TRUE(said("EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000003"));
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(InitrdTest, RefusedTableStaysValidForTheCaller) {
    fake::LoadFile2Server provider(fw, pattern(300, 12));
    provider.install(media_path());
    // Publishing the table fails, yet the load succeeds: t then holds the only record of where the
    // initrd is.
    fw.fail(fake::Call::InstallConfigurationTable, EFI_OUT_OF_RESOURCES);
    initrd_table *t = nullptr;
    ASSERT_EQ(load_initrd(image(u""), 0x7fffffff, NO_LIMIT, &t), EFI_SUCCESS);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(fw.is_pool(t));
    EXPECT_EQ(t->size, 300u);
    EXPECT_EQ(fw.config_table(TOVAN_EFI_INITRD_MEDIA_GUID), nullptr);
    // Nothing was published, so there is no entry to remove and the pages and pool are freed by
    // hand.
    free_pages_range(t->size, t->base);
    fw.bs->FreePool(t);
}

TEST_F(InitrdTest, ConfigTableLookup) {
    // Only the address of this array matters; the lookup returns the pointer as installed and 0
    // when there is no entry.
    static uint8_t table[4];
    EXPECT_EQ(find_config_table(TOVAN_EFI_INITRD_MEDIA_GUID), 0u);
    fw.bs->InstallConfigurationTable(&TOVAN_EFI_INITRD_MEDIA_GUID, table);
    EXPECT_EQ(find_config_table(TOVAN_EFI_INITRD_MEDIA_GUID), (uint64_t)(uintptr_t)table);
    fw.bs->InstallConfigurationTable(&TOVAN_EFI_INITRD_MEDIA_GUID, nullptr);
    EXPECT_EQ(find_config_table(TOVAN_EFI_INITRD_MEDIA_GUID), 0u);
}

}  // namespace
