// The random-seed refresh against a reference hash sequence computed here with OpenSSL: its
// sources, the file and table it writes, every stop, and the wiping of seed material.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "fake-firmware.h"
#include "part-discovery.h"
#include "random-seed.h"
#include "util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Goes into the hash without a length in front, unlike what follows it, and without a terminating
// NUL, since base() copies begin() to end(). Changing one character changes both expected seeds.
const std::string kLabel = "kelvarn-boot random seed label v1";

// EVP_Digest writes into memory the caller provides, so the output has its 32 bytes before the
// call.
Bytes sha256(const Bytes &data) {
    Bytes out(32);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

// Shifts give the low byte first whatever the host's byte order: 512 becomes 00 02 and six zero
// bytes.
void append_le64(Bytes &b, uint64_t v) {
    for (int i = 0; i < 8; i++)
        b.push_back((uint8_t)(v >> (8 * i)));
}
// The length in front keeps neighbouring sources apart: "ab" then "c" and "a" then "bc" would
// otherwise hash the same.
void append_sized(Bytes &b, const Bytes &data) {
    append_le64(b, data.size());
    b.insert(b.end(), data.begin(), data.end());
}
Bytes cat(Bytes a, uint8_t last) {
    a.push_back(last);
    return a;
}

// The hashed sequence: the label, then each source as a u64 length and its bytes (a missing
// source as the length 0 alone).
struct Sources {
    // previous_table holds the seed bytes alone, without the table's size field. An unset source
    // and one set to an empty vector hash alike, both as eight zero bytes.
    std::optional<Bytes> previous_table, rng, token;
    Bytes file;
    uint64_t counter = 0;
    std::optional<EFI_TIME> time;

    // Builds the whole message afresh from the current fields, so a test may correct a field after
    // run() and the expected seeds follow. The order is part of the format: previous table, RNG,
    // token, file, counter, time.
    Bytes base() const {
        Bytes m(kLabel.begin(), kLabel.end());
        // The order of this list is the order of hashing. It holds pointers, so the optionals are
        // not copied.
        for (const auto *s : { &previous_table, &rng, &token }) {
            if (*s)
                append_sized(m, **s);
            else
                append_le64(m, 0);
        }
        append_sized(m, file);
        // The counter is hashed as its eight bytes in memory, with the length 8 in front. A
        // counter of 0 therefore still adds sixteen bytes, unlike a missing source.
        Bytes c(8);
        memcpy(c.data(), &counter, 8);
        append_sized(m, c);
        if (time) {
            // All 16 bytes of the EFI_TIME structure are hashed as they lie in memory, padding
            // included, so the padding has to match as well.
            Bytes t(16);
            memcpy(t.data(), &*time, 16);
            append_sized(m, t);
        } else
            append_le64(m, 0);
        return sha256(m);
    }
    // Both seeds are a second hash over 33 bytes: the 32-byte base digest and one closing byte,
    // 0x00 for the file and 0x01 for the table. The differing byte keeps the two apart, so the
    // seed stored on disk does not give away the one handed to the operating system.
    Bytes file_seed() const { return sha256(cat(base(), 0x00)); }
    Bytes table_seed() const { return sha256(cat(base(), 0x01)); }
};

// Repeatable test bytes: pattern(3, 0x55) is 55 5C 63. As 7 is odd, the values pass through all
// 256 bytes before they repeat, so a shifted or cut copy does not compare equal by chance.
Bytes pattern(size_t n, uint8_t start) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t)(start + i * 7);
    return b;
}

const char16_t *const kSeedPath = u"\\loader\\random-seed";

class RandomSeed : public testing::Test {
protected:
    void SetUp() override {
        fw.bind(ST, BS, RT);
        // All eight bytes differ, so a counter hashed in the wrong byte order or cut short changes
        // the expected seeds.
        fw.monotonic_count = UINT64_C(0x1122334455667788);
        fw.time = EFI_TIME{ 2025, 3, 4, 5, 6, 7, 0, 123456789, 60, 1, 0 };
        file = pattern(512, 0x31);
        // Every block freed is kept for the wipe check.
        fw.record_freed_pool = true;
    }
    // Runs after each test of this fixture, so the paths that stop with an error must close their
    // file handles too.
    void TearDown() override { EXPECT_TRUE(fs.all_closed()) << fs.open_report(); }

    void with_rng() {
        // Call this before run(): the expected bytes are what the fake generator will hand out for
        // a 32-byte request. A test that wants the RNG present but failing calls rng.install()
        // itself, which leaves expected.rng unset.
        rng_handle = rng.install();
        expected.rng = rng.next(32);
    }
    void with_token(size_t n) {
        // A token too short to justify a refresh is still expected in the hash, as the
        // RngAndShortToken case shows. With n of 0 the token counts as absent.
        Bytes t = pattern(n, 0x90);
        fw.set_var(u"LoaderSystemToken", LOADER_VENDOR_GUID, 6, t);
        if (n)
            expected.token = t;
    }
    void with_secure_boot() { fw.set_var(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, 6, Bytes{ 1 }); }
    // A previous table of n seed bytes in pool memory, as a boot loader would leave it.
    RandomSeedTable *with_previous_table(size_t n) {
        // The block is the 4-byte size field plus n seed bytes. It comes from the fake's pool so
        // that the stub can free it with FreePool and the ledger sees that.
        auto *t = (RandomSeedTable *)fw.pool_alloc(4 + n, EfiACPIReclaimMemory);
        t->size = (uint32_t)n;
        Bytes s = pattern(n, 0x55);
        memcpy(t->seed, s.data(), n);
        EXPECT_EQ(BS->InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, t), EFI_SUCCESS);
        expected.previous_table = s;
        return t;
    }

    // Publishes the volume, records what the hash should contain, then runs the refresh on the
    // volume's root. Set up sources and failures before calling it; file_present and file are read
    // here.
    EFI_STATUS run() {
        if (file_present)
            fs.add_file(kSeedPath, file);
        volume = fs.install();
        EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *sfs = fs.protocol();
        EFI_FILE_PROTOCOL *root = nullptr;
        EXPECT_EQ(sfs->OpenVolume(sfs, &root), EFI_SUCCESS);
        // These three fields are overwritten on every run, from values read before the refresh
        // asks the firmware for them. A test that expects something else, such as a counter of 0,
        // has to set it after run() returns.
        expected.file = file;
        expected.counter = fw.monotonic_count;
        expected.time = fw.time;
        // Drops earlier output, so console() afterwards shows just what the refresh printed.
        fw.con_out.reset_record();
        EFI_STATUS err = process_random_seed(root);
        root->Close(root);
        return err;
    }

    // A missing file reads as empty here, so a comparison fails instead of dereferencing an empty
    // optional.
    Bytes file_now() const { return fs.file(kSeedPath).value_or(Bytes{}); }
    const RandomSeedTable *table() const { return (const RandomSeedTable *)fw.config_table(RANDOM_SEED_TABLE_GUID); }
    std::string console() const { return fw.console_utf8(); }

    // The refreshed file and the installed table, from the reference sequence.
    void expect_refreshed() {
        Bytes want = expected.file_seed();
        // The new file keeps its old length: with 512 bytes it is the 32-byte seed followed by 480
        // zeros.
        want.resize(file.size(), 0);
        EXPECT_EQ(file_now(), want);
        const RandomSeedTable *t = table();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->size, 32u);
        EXPECT_EQ(Bytes(t->seed, t->seed + 32), expected.table_seed());
        EXPECT_NE(expected.file_seed(), expected.table_seed());
        // The new table is the only block left, in memory the operating system keeps.
        auto live = fw.live_pool();
        // One live block also proves that a previous table was freed once the new one took its
        // place. Its 36 bytes are the 4-byte size field and the 32-byte seed.
        ASSERT_EQ(live.size(), 1u) << fw.ledger_report();
        EXPECT_EQ(live[0].ptr, t);
        EXPECT_EQ(live[0].size, 36u);
        EXPECT_EQ(live[0].type, EfiACPIReclaimMemory);
    }
    // Nothing written, no table of ours, nothing left allocated.
    void expect_untouched(const RandomSeedTable *previous = nullptr) {
        if (file_present)
            EXPECT_EQ(file_now(), file);
        // Compares the pointer: the entry must still be the very table the test installed, or
        // none. That table is then also the one block allowed to remain allocated.
        EXPECT_EQ(table(), previous);
        EXPECT_EQ(fw.live_pool().size(), previous ? 1u : 0u) << fw.ledger_report();
        EXPECT_TRUE(fw.errors().empty()) << fw.ledger_report();
    }
    // No freed block holds eight consecutive bytes of any secret.
    void expect_wiped() {
        // Reads expected, so call it after run() or after the fields are filled in by hand. The
        // base digest is listed too, because both seeds can be computed from it.
        std::vector<Bytes> secrets = { file, expected.file_seed(), expected.table_seed(), expected.base() };
        for (auto *s : { &expected.rng, &expected.token, &expected.previous_table })
            if (*s)
                secrets.push_back(**s);
        for (const fake::FreedPoolBlock &block : fw.freed_pool_blocks)
            for (const Bytes &s : secrets) {
                const Bytes &b = block.bytes;
                // Windows of eight bytes start at every fourth offset: 0, 4 and so on to 24 for a
                // 32-byte seed. A leftover run of 11 bytes contains a whole window wherever it
                // begins. Secrets shorter than eight bytes give no window.
                for (size_t i = 0; i + 8 <= s.size(); i += 4)
                    EXPECT_EQ(std::search(b.begin(), b.end(), s.begin() + i, s.begin() + i + 8), b.end())
                            << "a freed block of " << b.size() << " bytes still holds seed material";
            }
    }
    // Tells a stop made while weighing the sources from one made after the file was reached.
    bool opened_seed_file() const {
        for (auto &p : fs.opened_paths)
            if (p == kSeedPath)
                return true;
        return false;
    }

    // Must stay the first member: the file system and the generator below are constructed with a
    // reference to it and are destroyed before it.
    fake::Firmware fw;
    fake::FileSystem fs{ fw };
    fake::Rng rng{ fw, 7 };
    EFI_HANDLE volume = nullptr, rng_handle = nullptr;
    Bytes file;
    bool file_present = true;
    Sources expected;
};

TEST_F(RandomSeed, RefreshWithEverySource) {
    with_rng();
    with_token(48);
    RandomSeedTable *previous = with_previous_table(64);
    // What the previous table holds when it is freed.
    std::optional<Bytes> previous_at_free;
    // The failure predicate serves as a hook: it copies the block while it can still be read and
    // returns false, so no free is made to fail. After run() the old pointer must not be
    // dereferenced, which is why the copy is taken here.
    fw.fail_when(fake::Call::FreePool, EFI_DEVICE_ERROR, [&](const fake::CallContext &c) {
        if (c.address == (uint64_t)(uintptr_t)previous)
            previous_at_free = Bytes((const uint8_t *)previous, (const uint8_t *)previous + 4 + 64);
        return false;
    });

    EXPECT_EQ(run(), EFI_SUCCESS);
    expect_refreshed();
    expect_wiped();
    // Exactly one request of 32 bytes. A second request or another length would mean the refresh
    // draws from the generator differently from the reference sequence.
    EXPECT_EQ(rng.requests, std::vector<uint64_t>{ 32 });
    EXPECT_EQ(fs.file(kSeedPath)->size(), 512u);
    ASSERT_TRUE(previous_at_free);
    EXPECT_EQ(*previous_at_free, Bytes(4 + 64, 0)) << "size and seed zeroed before the free";
    EXPECT_EQ(console(), "");
}

// A previous table is read only up to 512 seed bytes: one whose size field claims more (a
// corrupt or hostile one) is neither read past its block, nor hashed, nor wiped, nor freed.
struct BoundCase {
    // The rows take the last accepted size, 512, the first refused one, 513, and a claim of
    // UINT32_MAX over a block of 32 bytes, where trusting the field would read far past the
    // allocation.
    uint32_t size_field;   // what the table says
    size_t block;          // seed bytes it really has
    bool used;
};

class RandomSeedPreviousBound : public RandomSeed, public testing::WithParamInterface<BoundCase> {};

TEST_P(RandomSeedPreviousBound, ReadsOnlyABoundedTable) {
    const BoundCase &c = GetParam();
    with_rng();
    // Built by hand because with_previous_table() makes the size field match the block and always
    // adds the seed to the expected hash.
    auto *previous = (RandomSeedTable *)fw.pool_alloc(4 + c.block, EfiACPIReclaimMemory);
    previous->size = c.size_field;
    Bytes seed = pattern(c.block, 0x55);
    memcpy(previous->seed, seed.data(), c.block);
    ASSERT_EQ(BS->InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, previous), EFI_SUCCESS);
    if (c.used)
        expected.previous_table = seed;

    EXPECT_EQ(run(), EFI_SUCCESS);
    // expect_refreshed() allows a single live block, so it also checks that the accepted table was
    // freed. A refused table stays allocated and needs the separate checks below.
    if (c.used) {
        expect_refreshed();
        return;
    }
    const RandomSeedTable *t = table();
    ASSERT_NE(t, nullptr);
    EXPECT_NE(t, previous);
    EXPECT_EQ(Bytes(t->seed, t->seed + 32), expected.table_seed()) << "hashed as if absent";
    EXPECT_EQ(previous->size, c.size_field) << "left as it was";
    EXPECT_EQ(Bytes(previous->seed, previous->seed + c.block), seed);
    // The refused table and the new one. The test frees the refused one itself, which succeeds
    // without a ledger error only if the stub has not already done so.
    EXPECT_EQ(fw.live_pool().size(), 2u) << fw.ledger_report();
    EXPECT_EQ(BS->FreePool(previous), EFI_SUCCESS);
    EXPECT_TRUE(fw.errors().empty()) << fw.ledger_report();
}

INSTANTIATE_TEST_SUITE_P(, RandomSeedPreviousBound,
                         testing::Values(BoundCase{ 512, 512, true }, BoundCase{ 513, 513, false },
                                         BoundCase{ UINT32_MAX, 32, false }));

// Which sources make a seed worth writing.
struct SourceCase {
    const char *name;
    // 0 is not the same as -1: it would install a table with an empty seed.
    int previous_table;      // seed bytes of a table found at start, -1: none
    bool rng;
    bool secure_boot;
    int token;               // bytes of LoaderSystemToken, -1: none
    bool refreshed;
    const char *message;     // expected on the console, or "" for none
};

class RandomSeedSources : public RandomSeed, public testing::WithParamInterface<SourceCase> {};

TEST_P(RandomSeedSources, RefreshesOrStops) {
    const SourceCase &c = GetParam();
    RandomSeedTable *previous = c.previous_table >= 0 ? with_previous_table((size_t)c.previous_table) : nullptr;
    if (c.rng)
        with_rng();
    if (c.secure_boot)
        with_secure_boot();
    if (c.token >= 0)
        with_token((size_t)c.token);

    EFI_STATUS err = run();
    if (c.refreshed) {
        EXPECT_EQ(err, EFI_SUCCESS);
        expect_refreshed();
    } else {
        // Any error will do here; what counts is that nothing changed and that the file was not
        // even opened.
        EXPECT_NE(err, EFI_SUCCESS);
        expect_untouched(previous);
        EXPECT_FALSE(opened_seed_file());
    }
    expect_wiped();
    if (*c.message)
        EXPECT_NE(console().find(c.message), std::string::npos) << console();
    else
        EXPECT_EQ(console(), "");
}

// Read together, the rows give the rule: an RNG or a previous table of 32 bytes is enough, even
// under Secure Boot. Without either, a 32-byte token is enough while Secure Boot is off. A 16-byte
// token, a 16-byte table or the file alone is not.
const SourceCase source_cases[] = {
    { "NoRngSecureBoot", -1, false, true, 32, false, "" },
    { "TokenOnly", -1, false, false, 32, true, "" },
    { "NothingButTheFile", -1, false, false, -1, false, "" },
    { "ShortTokenOnly", -1, false, false, 16, false, "" },
    { "RngAndShortToken", -1, true, false, 16, true, "" },
    { "RngUnderSecureBoot", -1, true, true, -1, true, "" },
    // A previous table below 32 bytes is hashed in full but does not count as a firmware seed.
    { "SmallPreviousTable", 16, false, false, 32, true, "" },
    { "SmallPreviousTableOnly", 16, false, false, -1, false, "" },
    { "PreviousTableUnderSecureBoot", 32, false, true, -1, true, "" },
};
// The row's name becomes part of the test name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(, RandomSeedSources, testing::ValuesIn(source_cases),
                         [](const testing::TestParamInfo<SourceCase> &i) { return std::string(i.param.name); });

TEST_F(RandomSeed, RngFailures) {
    // Not ready: silent; another error: the stub's one yellow line. Both go on without RNG bytes.
    with_token(32);
    // Not with_rng(): expected.rng has to stay unset, so that the reference hashes the length 0 in
    // its place.
    rng.install();
    fw.fail(fake::Call::RngGetRNG, EFI_NOT_READY);
    // The temporary buffer lives until the end of the full expression, so it outlasts the call
    // that writes to it.
    EXPECT_EQ(acquire_rng(Bytes(32).data(), 32), EFI_NOT_READY);
    EXPECT_EQ(console(), "");

    fw.fail(fake::Call::RngGetRNG, EFI_DEVICE_ERROR);
    EXPECT_EQ(run(), EFI_SUCCESS);
    expect_refreshed();
    std::string text = console();
    EXPECT_NE(text.find("Failed to acquire RNG data, proceeding without: "), std::string::npos) << text;
    bool yellow = false;
    // The console record keeps the colour with each piece of text, so the colour is taken from the
    // piece that holds the message.
    for (auto &ch : fw.con_out.chunks)
        if (fake::utf8(ch.text).find("Failed to acquire RNG data") != std::string::npos)
            yellow = ch.attribute == 0x0E;
    EXPECT_TRUE(yellow);
}

// Both limits are inclusive: 32 and 32768 bytes are refreshed, 31 and 32769 are refused with the
// file left alone. The cases share one firmware, so the table installed by the 32-byte case is a
// previous table for the 32768-byte one. As expected is not kept up here, the new seed is checked
// for having changed, not for its value.
TEST_F(RandomSeed, FileSizes) {
    with_rng();
    struct Case {
        size_t size;
        const char *message;
    } cases[] = { { 31, "Random seed file is too short." }, { 32769, "Random seed file is too large." },
                  { 32, nullptr }, { 32768, nullptr } };
    for (auto &c : cases) {
        fake::FileSystem local(fw);
        local.add_file(kSeedPath, pattern(c.size, 1));
        local.install();
        EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *sfs = local.protocol();
        EFI_FILE_PROTOCOL *root = nullptr;
        ASSERT_EQ(sfs->OpenVolume(sfs, &root), EFI_SUCCESS);
        fw.con_out.reset_record();
        EFI_STATUS err = process_random_seed(root);
        root->Close(root);
        EXPECT_TRUE(local.all_closed());
        Bytes now = *local.file(kSeedPath);
        EXPECT_EQ(now.size(), c.size);
        if (c.message) {
            EXPECT_EQ(err, EFI_INVALID_PARAMETER) << c.size;
            EXPECT_NE(fw.console_utf8().find(c.message), std::string::npos) << fw.console_utf8();
            EXPECT_EQ(now, pattern(c.size, 1));
        } else {
            EXPECT_EQ(err, EFI_SUCCESS) << c.size;
            EXPECT_NE(Bytes(now.begin(), now.begin() + 32), pattern(32, 1));
            // For the 32-byte file both sides are empty; for 32768 bytes this covers 32736 zeros.
            EXPECT_EQ(Bytes(now.begin() + 32, now.end()), Bytes(c.size - 32, 0));
        }
    }
}

// Every stop after the sources were gathered: its message, nothing of ours installed, nothing
// left allocated and nothing unwiped freed.
class RandomSeedStops;
// The class is declared ahead of this struct because setup takes a reference to it, while the
// class itself needs StopCase as its parameter type.
struct StopCase {
    const char *name;
    std::function<void(RandomSeedStops &)> setup;
    const char *message;     // "" for a silent stop
    // How far the file got. Untouched: every byte is old. HeadUnchanged: the first 32 bytes are
    // old and the rest is not checked, as after a short write of the tail. TailZeroed: 32 old
    // bytes, then zeros. FileRefreshed: the new seed, then zeros, with the failure coming later.
    enum { Untouched, HeadUnchanged, TailZeroed, FileRefreshed } file;
};

class RandomSeedStops : public RandomSeed, public testing::WithParamInterface<StopCase> {
public:
    // The lambdas in stop_cases are not members, so they reach the protected fixture fields
    // through these accessors.
    fake::Firmware &firmware() { return fw; }
    fake::FileSystem &files() { return fs; }
    bool &present() { return file_present; }
};

TEST_P(RandomSeedStops, StopsCleanly) {
    const StopCase &c = GetParam();
    with_rng();
    with_token(32);
    // Comes after the sources, so an injected failure cannot hit their setup, and before run(),
    // which reads file_present and adds the file.
    c.setup(*this);
    EXPECT_NE(run(), EFI_SUCCESS);

    // Has to follow run(), which fills in the file, counter and time that the seed is computed
    // from.
    Bytes new_seed = expected.file_seed();
    if (c.file == StopCase::Untouched && file_present)
        EXPECT_EQ(file_now(), file);
    if (c.file == StopCase::HeadUnchanged) {
        Bytes now = file_now();
        ASSERT_EQ(now.size(), file.size());
        EXPECT_EQ(Bytes(now.begin(), now.begin() + 32), Bytes(file.begin(), file.begin() + 32));
    }
    if (c.file == StopCase::TailZeroed) {
        // The zero tail is written and flushed before the new seed.
        Bytes want(file.begin(), file.begin() + 32);
        want.resize(file.size(), 0);
        EXPECT_EQ(file_now(), want);
    }
    if (c.file == StopCase::FileRefreshed) {
        new_seed.resize(file.size(), 0);
        EXPECT_EQ(file_now(), new_seed);
    }
    // Holds for the FileRefreshed rows as well: the new seed may already be on disk, but no table
    // is left behind.
    EXPECT_EQ(table(), nullptr);
    EXPECT_TRUE(fw.live_pool().empty()) << fw.ledger_report();
    expect_wiped();
    if (*c.message)
        EXPECT_NE(console().find(c.message), std::string::npos) << console();
    else
        EXPECT_EQ(console(), "");
}

using S = RandomSeedStops;
// From OpenError on, the rows follow the order of the refresh. The number after the status is how
// many calls succeed first: for FileSetPosition, 0 hits the first rewind, 1 the seek to the tail
// and 2 the rewind before the seed is written. For FileWrite and FileFlush, 0 is the tail and 1
// the seed. An added seek, write or flush in the stub shifts these numbers.
const StopCase stop_cases[] = {
    { "NoFile", [](S &t) { t.present() = false; }, "", StopCase::Untouched },
    { "ReadOnlyMedium", [](S &t) { t.files().read_only = true; }, "", StopCase::Untouched },
    { "OpenError", [](S &t) { t.firmware().fail(fake::Call::FileOpen, EFI_DEVICE_ERROR); },
      "Failed to open random seed file: ", StopCase::Untouched },
    { "InfoError", [](S &t) { t.firmware().fail(fake::Call::FileGetInfo, EFI_DEVICE_ERROR); },
      "Failed to get file info for random seed: ", StopCase::Untouched },
    { "ReadError", [](S &t) { t.firmware().fail(fake::Call::FileRead, EFI_DEVICE_ERROR); },
      "Failed to read random seed file: ", StopCase::Untouched },
    { "RewindError", [](S &t) { t.firmware().fail(fake::Call::FileSetPosition, EFI_DEVICE_ERROR); },
      "Failed to seek to beginning of random seed file: ", StopCase::Untouched },
    { "TailSeekError", [](S &t) { t.firmware().fail(fake::Call::FileSetPosition, EFI_DEVICE_ERROR, 1); },
      "Failed to seek to offset of random seed file: ", StopCase::Untouched },
    { "TailWriteError", [](S &t) { t.firmware().fail(fake::Call::FileWrite, EFI_DEVICE_ERROR); },
      "Failed to write random seed file: ", StopCase::Untouched },
    { "ShortWrite", [](S &t) { t.files().short_write = 100; }, "Short write on random seed file.",
      StopCase::HeadUnchanged },
    { "TailFlushError", [](S &t) { t.firmware().fail(fake::Call::FileFlush, EFI_DEVICE_ERROR); },
      "Failed to flush random seed file: ", StopCase::TailZeroed },
    { "SecondRewindError", [](S &t) { t.firmware().fail(fake::Call::FileSetPosition, EFI_DEVICE_ERROR, 2); },
      "Failed to seek to beginning of random seed file: ", StopCase::TailZeroed },
    { "SeedWriteError", [](S &t) { t.firmware().fail(fake::Call::FileWrite, EFI_DEVICE_ERROR, 1); },
      "Failed to write random seed file: ", StopCase::TailZeroed },
    { "SeedFlushError", [](S &t) { t.firmware().fail(fake::Call::FileFlush, EFI_DEVICE_ERROR, 1); },
      "Failed to flush random seed file: ", StopCase::FileRefreshed },
    { "TableAllocationError",
      [](S &t) {
          // Filters by memory type so that the allocation of the new table fails and not an
          // earlier pool allocation of the refresh.
          t.firmware().fail_when(fake::Call::AllocatePool, EFI_OUT_OF_RESOURCES,
                                 [](const fake::CallContext &c) { return c.memory_type == EfiACPIReclaimMemory; });
      },
      "Failed to allocate EFI table for random seed: ", StopCase::FileRefreshed },
    { "TableInstallError",
      [](S &t) { t.firmware().fail(fake::Call::InstallConfigurationTable, EFI_OUT_OF_RESOURCES); },
      "Failed to install EFI table for random seed: ", StopCase::FileRefreshed },
};
INSTANTIATE_TEST_SUITE_P(, RandomSeedStops, testing::ValuesIn(stop_cases),
                         [](const testing::TestParamInfo<StopCase> &i) { return std::string(i.param.name); });

// The old table may be wiped and freed only after the new one is installed; until then the
// configuration table still points at it and the operating system could read it.
TEST_F(RandomSeed, FailedInstallLeavesThePreviousTable) {
    with_rng();
    RandomSeedTable *previous = with_previous_table(32);
    fw.fail(fake::Call::InstallConfigurationTable, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(run(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(table(), previous);
    EXPECT_EQ(previous->size, 32u);
    EXPECT_EQ(Bytes(previous->seed, previous->seed + 32), pattern(32, 0x55));
    // Must come before the FreePool below, which releases the old table with its seed intact and
    // would be reported as unwiped.
    expect_wiped();
    BS->FreePool(previous);
}

TEST_F(RandomSeed, MonotonicCounter) {
    // Without a firmware seed a failing counter stops the refresh ...
    with_token(32);
    fw.fail(fake::Call::GetNextMonotonicCount, EFI_DEVICE_ERROR);
    EXPECT_EQ(run(), EFI_DEVICE_ERROR);
    EXPECT_NE(console().find("Failed to acquire UEFI monotonic counter: "), std::string::npos) << console();
    expect_untouched();
}

TEST_F(RandomSeed, CounterAndClockFailuresWithAFirmwareSeed) {
    // ... with one, the counter is hashed as 0, a failing clock as the length 0.
    with_rng();
    fw.fail(fake::Call::GetNextMonotonicCount, EFI_DEVICE_ERROR);
    fw.fail(fake::Call::GetTime, EFI_DEVICE_ERROR);
    EXPECT_EQ(run(), EFI_SUCCESS);
    // Set after run(), which stored the fake's real counter and time. The counter still hashes as
    // the length 8 and eight zero bytes, the time as the length 0 alone.
    expected.counter = 0;
    expected.time.reset();
    expect_refreshed();
    EXPECT_EQ(console(), "");
}

TEST_F(RandomSeed, SystemToken) {
    wiping_pool_ptr<void> token;
    EXPECT_EQ(acquire_system_token(&token), EFI_NOT_FOUND);
    EXPECT_EQ(console(), "");

    fw.fail(fake::Call::GetVariable, EFI_DEVICE_ERROR);
    EXPECT_EQ(acquire_system_token(&token), EFI_DEVICE_ERROR);
    EXPECT_NE(console().find("Failed to read LoaderSystemToken EFI variable: "), std::string::npos) << console();

    // The earlier failure hit a single call, so this read works. Five bytes are accepted here: the
    // function returns a token of this length, and whether it is long enough is decided elsewhere.
    with_token(5);
    ASSERT_EQ(acquire_system_token(&token), EFI_SUCCESS);
    ASSERT_EQ(token.size(), 5u);
    EXPECT_EQ(Bytes((uint8_t *)token.get(), (uint8_t *)token.get() + 5), pattern(5, 0x90));
    // Frees the block now, so that it is the last entry in the freed list checked next.
    token.reset();
    EXPECT_EQ(fw.freed_pool_blocks.back().bytes, Bytes(5, 0)) << "the token is wiped before it is freed";
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

// A firmware whose second read of LoaderSystemToken writes the data and still fails.
decltype(EFI_RUNTIME_SERVICES::GetVariable) token_firmware_get_variable;
EFI_STATUS EFIAPI token_written_then_failed(const CHAR16 *name, const EFI_GUID *vendor, uint32_t *attributes,
                                            UINTN *size, void *data) {
    EFI_STATUS status = token_firmware_get_variable(name, vendor, attributes, size, data);
    // A call with a null data pointer, which asks for the size, passes through unchanged. The call
    // that brings a buffer fills it and then reports an error, so the caller holds token bytes it
    // must wipe on its error path.
    return data && status == EFI_SUCCESS ? EFI_DEVICE_ERROR : status;
}

TEST_F(RandomSeed, FailedSecondTokenReadFreesTheTokenWiped) {
    with_token(48);
    // The services table holds a plain function pointer, which cannot capture anything, so the
    // original goes into a namespace-level variable. It has to be saved before the replacement, or
    // the wrapper would call itself.
    token_firmware_get_variable = fw.rt->GetVariable;
    fw.rt->GetVariable = token_written_then_failed;
    wiping_pool_ptr<void> token;
    EXPECT_EQ(acquire_system_token(&token), EFI_DEVICE_ERROR);
    fw.rt->GetVariable = token_firmware_get_variable;
    EXPECT_FALSE(token);

    // The one block of the read: the token's 48 bytes were in it, zeros went back to the firmware.
    ASSERT_EQ(fw.freed_pool_blocks.size(), 1u);
    EXPECT_EQ(fw.freed_pool_blocks[0].bytes, Bytes(48, 0));
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

// A firmware that reports LoaderSystemToken as present with no data (the fake, like the UEFI
// rules, deletes such variables instead).
decltype(EFI_RUNTIME_SERVICES::GetVariable) real_get_variable;
EFI_STATUS EFIAPI empty_token_get_variable(const CHAR16 *name, const EFI_GUID *vendor, uint32_t *attributes,
                                           UINTN *size, void *data) {
    // Other variables, such as SecureBoot, still reach the fake, so only the token looks odd.
    if (std::u16string_view((const char16_t *)name) == u"LoaderSystemToken") {
        *size = 0;
        return EFI_SUCCESS;
    }
    return real_get_variable(name, vendor, attributes, size, data);
}

TEST_F(RandomSeed, EmptyTokenIsIgnoredWithAFirmwareSeed) {
    with_rng();
    real_get_variable = fw.rt->GetVariable;
    fw.rt->GetVariable = empty_token_get_variable;
    EXPECT_EQ(run(), EFI_SUCCESS);
    fw.rt->GetVariable = real_get_variable;
    EXPECT_NE(console().find("System token too short, ignoring."), std::string::npos) << console();
    // expected.token was never set, so this also shows that the empty token is hashed as the
    // length 0.
    expect_refreshed();
}

// ---------------------------------------------------------------- the stub's refresh step

class RefreshRandomSeed : public RandomSeed {
protected:
    // An 8 MiB GPT disk (sgdisk) with the ESP as entry 1; the stub's device is the ESP.
    bool make_disk() {
        // mkstemp replaces the X characters in place, so the path must be a writable array.
        char path[] = "/tmp/random-seed-disk-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0)
            return false;
        bool ok = ftruncate(fd, 8 << 20) == 0;
        close(fd);
        // Sectors 2048 to 10239 inclusive are 8192 sectors, the start and size install_disk() puts
        // in the partition's device path. Partition number, range and GUID have to agree in both
        // places.
        std::string cmd = std::string("sgdisk -o -a 1 -n 1:2048:10239 -t 1:ef00 -u 1:") + kEspGuidText + " " + path +
                          " >/dev/null 2>&1";
        ok = ok && std::system(cmd.c_str()) == 0;
        if (ok) {
            std::ifstream in(path, std::ios::binary);
            disk_image.assign(std::istreambuf_iterator<char>(in), {});
        }
        // Reached whether or not the earlier steps worked, so the temporary file does not stay
        // behind. The image is in memory by then.
        unlink(path);
        return ok && !disk_image.empty();
    }

    void install_disk() {
        fake::DevicePath whole = fake::DevicePath().pci(3, 0);
        // The partition's path is the disk's path plus one hard drive node; this shared beginning
        // is what ties the partition to its parent disk.
        fake::DevicePath esp = whole;
        esp.hard_drive(1, 2048, 8192, kEspGuid);
        disk = std::make_unique<fake::BlockIo>(fw, disk_image);
        disk->install(nullptr, &whole);
        fs.add_file(kSeedPath, file);
        EFI_HANDLE h = fs.install(nullptr, &esp);
        esp_bio.media.LogicalPartition = 1;
        esp_bio.install(h);
        fw.loaded_image(fw.image)->DeviceHandle = h;
        // The tests of this class call refresh_random_seed() instead of run(), so the expected
        // file, counter and time are recorded here.
        expected.file = file;
        expected.counter = fw.monotonic_count;
        expected.time = fw.time;
    }

    static constexpr const char *kEspGuidText = "c0ffee00-1234-4567-89ab-cdef01234567";
    // The same GUID as the text above: the first three groups as integers, the last two byte by
    // byte. Change both together.
    static constexpr EFI_GUID kEspGuid =
        EFI_GUID_INIT(0xc0ffee00, 0x1234, 0x4567, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67);
    Bytes disk_image;
    std::unique_ptr<fake::BlockIo> disk;
    fake::BlockIo esp_bio{ fw, Bytes(4096) };
};

TEST_F(RefreshRandomSeed, LoaderFeaturesDecide) {
    if (!make_disk())
        GTEST_SKIP() << "sgdisk did not run";
    with_rng();
    install_disk();
    EFI_LOADED_IMAGE_PROTOCOL *li = fw.loaded_image(fw.image);

    // Bit 6 set in an 8-byte value: the boot loader did it, the disk is not even read.
    uint64_t f = LOADER_FEATURE_RANDOM_SEED | 1;
    // The value is 0x41, bits 6 and 0. Its first four bytes on a little-endian machine still
    // contain bit 6, so the second half of the test differs in the variable's length alone.
    Bytes eight((uint8_t *)&f, (uint8_t *)&f + 8);
    fw.set_var(u"LoaderFeatures", LOADER_VENDOR_GUID, 6, eight);
    refresh_random_seed(li);
    EXPECT_TRUE(disk->reads.empty());
    EXPECT_EQ(table(), nullptr);
    EXPECT_TRUE(fw.live_pool().empty()) << fw.ledger_report();

    // The same bit in a 4-byte value does not count: the refresh runs.
    fw.set_var(u"LoaderFeatures", LOADER_VENDOR_GUID, 6, Bytes(eight.begin(), eight.begin() + 4));
    refresh_random_seed(li);
    expect_refreshed();
    expect_wiped();
}

TEST_F(RefreshRandomSeed, WithoutDeviceOrEsp) {
    with_rng();
    EFI_LOADED_IMAGE_PROTOCOL *li = fw.loaded_image(fw.image);
    li->DeviceHandle = nullptr;
    refresh_random_seed(li);
    // A device that is no partition of a disk: silently nothing.
    li->DeviceHandle = fw.add_device(fake::DevicePath().pci(3, 0));
    refresh_random_seed(li);
    EXPECT_EQ(table(), nullptr);
    EXPECT_EQ(console(), "");
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
    // Runs in a child process, because the failed assertion halts the program; the parent checks
    // the exit code and the text on standard error.
    EXPECT_EXIT(refresh_random_seed(nullptr), testing::ExitedWithCode(fake::kHaltExitCode),
                "Assertion 'loaded_image' failed");
}

} // namespace
