// The cpio writer: entry layout, drop-in directory packing (filters, order, unreadable files,
// measurement) and one-file archives, checked byte for byte and by two outside archivers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cpio.h"
#include "fake-firmware.h"
#include "file-util.h"
#include "newc-archive.h"
#include "util.h"

namespace {

// A null dir in pack() makes pack_cpio look in the image's own path plus ".extra.d", so the second
// constant has to stay the first one with that suffix. Tests that pass nullptr rely on the match.
const char16_t kImagePath[] = u"\\EFI\\images\\img.efi";
const char16_t kDropinDir[] = u"\\EFI\\images\\img.efi.extra.d";

// Outcome of one pack_cpio call, with the archive copied into a std::string so that the pool block
// can be freed before the checks run. An unset iovec and empty bytes mean that no archive was
// handed out.
struct Packed {
    EFI_STATUS status;
    std::string bytes;
    bool measured;
    bool set; // the result iovec was non-empty
};

class Cpio : public testing::Test {
protected:
    // bind() points the ST, BS and RT globals at the fake firmware, which has to happen before any
    // code under test runs. FilePath borrows the buffer of the image_path member, so the fixture
    // keeps owning it.
    void SetUp() override {
        fw.bind(ST, BS, RT);
        li = fw.loaded_image(fw.image);
        li->FilePath = image_path.get();
    }
    // Runs after each fixture test, so the error paths are also checked for files left open and
    // pool memory not given back, without the tests saying so themselves.
    void TearDown() override {
        EXPECT_TRUE(fs.all_closed()) << fs.open_report();
        EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
    }

    // Kept out of SetUp because some tests need another device: a wrapped volume, a handle without
    // a file system, or none at all. A test that forgets to call it gets the quiet "nothing to
    // pack" result, not an error.
    void install() { li->DeviceHandle = fs.install(); }

    // The defaults describe the credentials case: directories 0500, files 0400, PCR 12. The
    // target's leading directory is still packed as 0555, since dir_mode applies to the last
    // component alone.
    Packed pack(const CHAR16 *dir, const CHAR16 *match, const CHAR16 *exclude, const char *target = ".extra/credentials",
                uint32_t dir_mode = 0500, uint32_t access_mode = 0400, uint32_t pcr = 12,
                const CHAR16 *description = u"Credentials initrd") {
        struct iovec out = {};
        bool measured = true; // must be set by the call
        EFI_STATUS err =
                pack_cpio(li, dir, match, exclude, target, dir_mode, access_mode, pcr, description, &out, &measured);
        Packed r{ err, {}, measured, iovec_is_set(&out) };
        // Checked whatever the status is: a failing call must also leave pointer and length
        // consistent with each other.
        EXPECT_TRUE(iovec_is_valid(&out));
        if (out.iov_base)
            r.bytes.assign((const char *)out.iov_base, out.iov_len);
        // Freed here because the caller of pack_cpio owns the block; leaving it would trip the
        // leak check in TearDown.
        pool_free(out.iov_base);
        return r;
    }

    // Entry names in archive order, directories included and the trailer left out. It uses EXPECT
    // because ASSERT cannot be used in a function that returns a value, so after a parse failure
    // the names read so far are still returned.
    std::vector<std::string> names(const std::string &archive) {
        std::vector<newc::Entry> entries;
        EXPECT_TRUE(newc::read(archive, &entries));
        std::vector<std::string> r;
        for (auto &e : entries)
            r.push_back(e.name);
        return r;
    }

    std::string console() const { return fw.console_utf8(); }

    // Members are constructed in this order and destroyed in reverse. fs is built from a reference
    // to fw, so fw must stay declared before it.
    fake::Firmware fw;
    fake::FileSystem fs{ fw };
    fake::DevicePath image_path = fake::DevicePath().file(kImagePath);
    EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
};

// The name is appended as it stands, so one with a backslash in it, such as
// "sub.cred\\inner.cred", lands in a subdirectory.
std::u16string in_dropin(std::u16string_view name) {
    return std::u16string(kDropinDir) + u"\\" + std::u16string(name);
}

// ---------------------------------------------------------------- entry writers

TEST(CpioWriter, WordsAndPadding) {
    // A word is eight lower-case hex digits with leading zeros and no terminating NUL. The return
    // value points just past them, which is why subtracting 8 below leads back to the start.
    char buf[12] = {};
    EXPECT_EQ(write_cpio_word(buf, 0xdeadBEEFu), buf + 8);
    EXPECT_EQ(std::string(buf, 8), "deadbeef");
    EXPECT_EQ(std::string(write_cpio_word(buf, 0x4ed) - 8, 8), "000004ed");

    // The 'x' filling makes written zeros visible. Offset 5 is padded with three NULs up to 8;
    // offset 8 is already a multiple of 4, so nothing is written and buf[8] keeps its 'x'.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(pad4(buf + 5, buf), buf + 8);
    EXPECT_EQ(std::string(buf + 5, 3), std::string(3, '\0'));
    EXPECT_EQ(pad4(buf + 8, buf), buf + 8);
    EXPECT_EQ(buf[8], 'x');
}

// Broken preconditions halt instead of returning an error. EXPECT_EXIT runs each statement in a
// child process and matches the assertion text on stderr, so a, n and inode stay unchanged here.
// The rules covered are a start not beyond the position, names within 7-bit ASCII, and no null
// contents with a non-zero size.
TEST(CpioWriterDeath, Assertions) {
    fake::Firmware fw;
    fw.bind(ST, BS, RT);
    char buf[8];
    void *a = nullptr;
    size_t n = 0;
    uint32_t inode = 1;
    EXPECT_EXIT(pad4(buf, buf + 1), testing::ExitedWithCode(fake::kHaltExitCode), "p >= start");
    // (void): the call halts, so there is no result to look at.
    EXPECT_EXIT((void)pack_cpio_one(u"caf\u00e9", "", 0, "d", 0400, &inode, &a, &n),
                testing::ExitedWithCode(fake::kHaltExitCode), "\\*f <= 0x7fu");
    // Null contents are refused because the size is 1. With size 0 they are fine, as the "empty"
    // entry in the next test shows.
    EXPECT_EXIT((void)pack_cpio_one(u"x", nullptr, 1, "d", 0400, &inode, &a, &n),
                testing::ExitedWithCode(fake::kHaltExitCode), "contents \\|\\| contents_size == 0");
}

TEST(CpioWriter, EntriesGrowTheArchiveOrLeaveItAlone) {
    fake::Firmware fw;
    fw.bind(ST, BS, RT);
    void *a = nullptr;
    size_t n = 0;
    // The counter holds the next inode number to hand out and moves on by one per entry: three
    // directories and two files take 1 to 5 and leave 6.
    uint32_t inode = 1;

    // Walking "a//b/": the first slash yields "a", the second yields nothing because it follows
    // another slash, and the third yields "a//b". The path as given, trailing slash included, then
    // comes last with the requested mode 0700.
    ASSERT_EQ(pack_cpio_prefix("a//b/", 0700, &inode, &a, &n), EFI_SUCCESS);
    ASSERT_EQ(pack_cpio_one(u"empty", nullptr, 0, "a", 0644, &inode, &a, &n), EFI_SUCCESS);
    // An empty target still gets the separating slash, hence the name "/five". The five data bytes
    // also need padding, unlike the empty file before.
    ASSERT_EQ(pack_cpio_one(u"five", "12345", 5, "", 0600, &inode, &a, &n), EFI_SUCCESS);
    // Leading components get 0555 whatever the mode; consecutive slashes add nothing.
    std::string want = newc::Builder()
                               .dir("a", 0555)
                               .dir("a//b", 0555)
                               .dir("a//b/", 0700)
                               .file("a/empty", 0644, "")
                               .file("/five", 0600, "12345")
                               .so_far();
    ASSERT_EQ(std::string((const char *)a, n), want);
    EXPECT_EQ(inode, 6u);
    EXPECT_EQ(fw.live_pool().size(), 1u) << "each entry replaces the block";

    // Failures keep the archive as it was.
    void *before = a;
    // 0x100000000 is the first size that no longer fits the eight hex digits of a header field.
    // The buffer holds just the literal "x", so the size has to be refused before any contents are
    // copied.
    EXPECT_EQ(pack_cpio_one(u"big", "x", UINT64_C(0x100000000), "a", 0644, &inode, &a, &n), EFI_LOAD_ERROR);
    // UINT32_MAX marks the counter as used up, because handing it out would leave no next value.
    // All three writers must refuse it, the prefix writer already at its first component "x".
    inode = UINT32_MAX;
    EXPECT_EQ(pack_cpio_one(u"x", "x", 1, "a", 0644, &inode, &a, &n), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(pack_cpio_dir("x", 0755, &inode, &a, &n), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(pack_cpio_prefix("x/y", 0755, &inode, &a, &n), EFI_OUT_OF_RESOURCES);
    // The same pointer, not just equal bytes: a failing call must neither free nor replace the
    // block the caller still holds.
    EXPECT_EQ(a, before);
    EXPECT_EQ(std::string((const char *)a, n), want);
    EXPECT_EQ(inode, UINT32_MAX);

    // The last usable inode number is UINT32_MAX - 1.
    inode = UINT32_MAX - 1;
    EXPECT_EQ(pack_cpio_dir("z", 0755, &inode, &a, &n), EFI_SUCCESS);
    // The new entry starts where the old archive ended. Its first 6 characters are the magic, and
    // the 8 after them are the inode number.
    EXPECT_EQ(std::string((const char *)a + want.size() + 6, 8), "fffffffe");
    pool_free(a);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

// pack_cpio_literal builds a complete archive from one buffer: the parent directory, the file and
// the trailer. The cases cover data that needs padding, no data at all, and data that is already a
// multiple of 4 long.
TEST(CpioWriter, Literal) {
    fake::Firmware fw;
    fw.bind(ST, BS, RT);
    struct {
        std::string data;
        const CHAR16 *name;
        // The same name in narrow characters, for the expected archive and the length sum.
        std::string name8;
    } cases[] = {
        { "ID=x\n", u"os-release", "os-release" },
        { "", u"profile", "profile" },
        { std::string(4096, 'k'), u"tpm2-pcr-public-key.pem", "tpm2-pcr-public-key.pem" },
    };
    for (auto &c : cases) {
        struct iovec out = {};
        // Empty data goes in as a null pointer with size 0, so that this pairing is covered as
        // well.
        ASSERT_EQ(pack_cpio_literal(c.data.empty() ? nullptr : c.data.data(), c.data.size(), ".extra", c.name, 0555,
                                    0444, &out),
                  EFI_SUCCESS);
        std::string got((const char *)out.iov_base, out.iov_len);
        EXPECT_EQ(got, newc::Builder().dir(".extra", 0555).file(".extra/" + c.name8, 0444, c.data).finish())
                << c.name8;
        // Length worked out without the builder. The ".extra" entry is 110 + 6 + 1 = 117, padded
        // to 120, and the trailer is 110 + 10 + 1 = 121, padded to 124. For os-release k is 10, so
        // header and name take 128, and the 5 data bytes take 8: 120 + 128 + 8 + 124 = 380.
        size_t k = c.name8.size(), d = c.data.size();
        EXPECT_EQ(out.iov_len, 120 + ((110 + 6 + 1 + k + 1 + 3) & ~size_t(3)) + ((d + 3) & ~size_t(3)) + 124);
        pool_free(out.iov_base);
    }
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

// ---------------------------------------------------------------- drop-in directories

TEST_F(Cpio, ExampleArchiveByteForByte) {
    fake::Tcg2 tpm(fw);
    tpm.install();
    // Added in the opposite of the expected order, so the archive order has to come from sorting:
    // 'A' (0x41) goes before 'b' (0x62). A.CRED also shows that the suffix match ignores case.
    fs.add_file(in_dropin(u"b.cred"), "hello");
    fs.add_file(in_dropin(u"A.CRED"), "");
    fs.add_file(in_dropin(u".hidden.cred"), "secret");
    // A directory is left out even if its name matches the suffix, and it is not searched either,
    // so inner.cred must not turn up.
    fs.add_dir(in_dropin(u"sub.cred"));
    fs.add_file(in_dropin(u"sub.cred\\inner.cred"), "deep");
    install();

    Packed r = pack(nullptr, u".cred", nullptr);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    std::string want = newc::Builder()
                               .dir(".extra", 0555)
                               .dir(".extra/credentials", 0500)
                               .file(".extra/credentials/A.CRED", 0400, "")
                               .file(".extra/credentials/b.cred", 0400, "hello")
                               .finish();
    EXPECT_EQ(r.bytes, want);

    // Spot checks of the builder itself against the format.
    EXPECT_EQ(r.bytes.substr(0, 110), "070701"
                                      "00000001"
                                      "0000416d" // 040555
                                      "00000000"
                                      "00000000"
                                      "00000001"
                                      "00000000"
                                      "00000000"
                                      "00000000"
                                      "00000000"
                                      "00000000"
                                      "00000000"
                                      "00000007"
                                      "00000000");
    // The inner find locates the name of A.CRED, the outer one the next magic after it. As A.CRED
    // has no data, that is the header of b.cred.
    size_t b = r.bytes.find("070701", r.bytes.find(".extra/credentials/A.CRED"));
    // 110 + 26 name bytes is a multiple of 4: the data follows the NUL directly, then 3 zeros.
    EXPECT_EQ(r.bytes.substr(b + 6, 16), "0000000400008100"); // inode 4, mode 0100400
    // The explicit length 8 keeps the three NULs in the expected string; without it the literal
    // would end after "hello".
    EXPECT_EQ(r.bytes.substr(b + 136, 8), std::string("hello\0\0\0", 8));
    EXPECT_EQ(r.bytes.substr(r.bytes.size() - 124), newc::trailer());
    EXPECT_EQ(r.bytes.size() % 4, 0u);

    EXPECT_TRUE(r.measured);
    ASSERT_EQ(tpm.events.size(), 1u);
    EXPECT_EQ(tpm.events[0].index, 12u);
    // The measurement covers the whole archive as handed out, trailer and padding included, in a
    // single event.
    EXPECT_EQ(tpm.events[0].data, std::vector<uint8_t>(r.bytes.begin(), r.bytes.end()));
    // The description is logged as UTF-16, so the search compares raw bytes, two per character and
    // without the terminating NUL.
    std::u16string desc(u"Credentials initrd");
    std::string ev(tpm.events[0].event.begin(), tpm.events[0].event.end());
    EXPECT_NE(ev.find(std::string((const char *)desc.c_str(), desc.size() * 2)), std::string::npos);
    EXPECT_EQ(console(), "") << "nothing logged";
}

TEST_F(Cpio, Filters) {
    // Each row tests one rule: both suffixes ignore case, the suffix must be at the end, names
    // with a leading dot or a character above 0x7f are skipped, and 255 units is the longest name
    // accepted (251 + 4 passes, 252 + 4 does not).
    struct {
        std::u16string name;
        bool packed;
    } cases[] = {
        { u"x.raw", true },
        { u"Z.RAW", true },
        { u"y.confext.raw", false },
        { u"w.CONFEXT.RAW", false },
        { u"x.raw.bak", false },
        { u".x.raw", false },
        { u"caf\u00e9.raw", false },
        { u"\u007f.raw", true },
        { std::u16string(251, u'n') + u".raw", true }, // 255 units
        { std::u16string(252, u'm') + u".raw", false }, // 256 units
    };
    for (auto &c : cases)
        fs.add_file(in_dropin(c.name), fake::utf8(c.name));
    fs.add_dir(in_dropin(u"dir.raw"));
    install();

    Packed r = pack(nullptr, u".raw", u".confext.raw", ".extra/sysext", 0555, 0444, 13, u"System extension initrd");
    ASSERT_EQ(r.status, EFI_SUCCESS);
    std::set<std::string> want = { ".extra", ".extra/sysext" };
    for (auto &c : cases)
        if (c.packed)
            want.insert(".extra/sysext/" + fake::utf8(c.name));
    auto got = names(r.bytes);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
    // Turning the names into a set hides duplicates, so the counts are compared too.
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(console(), "") << "skipped names are not logged";

    // Code-unit order: '\x7f' sorts after letters, upper case before lower case.
    ASSERT_EQ(got.size(), 6u);
    // The two directories take places 0 and 1. The files follow by first character: 'Z' 0x5a, 'n'
    // 0x6e, 'x' 0x78, then 0x7f, so Z.RAW is at 2 and the last one at 5.
    EXPECT_EQ(got[2], ".extra/sysext/Z.RAW");
    EXPECT_EQ(got[5], ".extra/sysext/\x7f.raw");

    // Without filters every visible regular file is packed.
    r = pack(nullptr, nullptr, nullptr, "t");
    // One directory "t" and seven files: the four packed before, the two confext names and
    // x.raw.bak. The hidden, non-ASCII and overlong names and the directory stay out even without
    // filters.
    EXPECT_EQ(names(r.bytes).size(), 1 + 7u);
}

// A volume in front of the fake one: listed names show the fake's '#' and '%' as '/' and '\\'
// (FAT cannot hold them), '/' is mapped back on Open; file sizes can be announced larger than the
// data, as by a volume whose file ends early.
struct WrappedVolume {
    // proto must remain the first member: callers hold a pointer to it, and the callbacks cast
    // that pointer back to File to reach the wrapped handle.
    struct File {
        EFI_FILE_PROTOCOL proto;
        EFI_FILE_PROTOCOL *inner;
    };
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL sfs{};
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *inner;
    std::map<std::u16string, uint64_t> extra_size; // by file name
    // The callbacks get no pointer to the volume, so they find it here. One WrappedVolume can
    // therefore be in use at a time; constructing a second takes over.
    static inline WrappedVolume *current = nullptr;

    // Each character is replaced at most once, and the length never changes. Passing 0 for the
    // second pair switches it off, since the string holds no NUL.
    static std::u16string map(const CHAR16 *s, char16_t from1, char16_t to1, char16_t from2, char16_t to2) {
        std::u16string r((const char16_t *)s);
        for (auto &c : r)
            c = c == from1 ? to1 : c == from2 ? to2 : c;
        return r;
    }
    static EFI_STATUS EFIAPI open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **out, const CHAR16 *name,
                                  uint64_t mode, uint64_t attr) {
        EFI_FILE_PROTOCOL *in = ((File *)This)->inner, *o = nullptr;
        // With '/' mapped back, opening a listed name such as "a/b.cred" would succeed. The packer
        // therefore has to reject it by its name and cannot count on a failing open.
        std::u16string n = map(name, u'/', u'#', 0, 0);
        EFI_STATUS err = in->Open(in, &o, (const CHAR16 *)n.c_str(), mode, attr);
        if (err == EFI_SUCCESS)
            *out = wrap(o);
        return err;
    }
    // The wrapper goes away even if the inner Close reports an error, so the handle must not be
    // used after this call.
    static EFI_STATUS EFIAPI close(EFI_FILE_PROTOCOL *This) {
        File *self = (File *)This;
        EFI_STATUS err = self->inner->Close(self->inner);
        delete self;
        return err;
    }
    static EFI_STATUS EFIAPI read(EFI_FILE_PROTOCOL *This, UINTN *size, void *buf) {
        EFI_FILE_PROTOCOL *in = ((File *)This)->inner;
        EFI_STATUS err = in->Read(in, size, buf);
        // Read serves both file data and directory entries. The handle's own info tells which it
        // was, so that the contents of a plain file are never rewritten as if they were an
        // EFI_FILE_INFO.
        UINTN is = 2048;
        std::vector<uint8_t> info(is);
        bool dir = in->GetInfo(in, &EFI_FILE_INFO_GUID, &is, info.data()) == EFI_SUCCESS &&
                   (((EFI_FILE_INFO *)info.data())->Attribute & EFI_FILE_DIRECTORY);
        // A size of 0 is the end of the listing, with no entry in the buffer to change. The mapped
        // name is as long as the old one, so it is copied over it and the terminating NUL stays in
        // place.
        if (err == EFI_SUCCESS && dir && *size > 0) {
            EFI_FILE_INFO *e = (EFI_FILE_INFO *)buf;
            std::u16string n = map(e->FileName, u'#', u'/', u'%', u'\\');
            memcpy(e->FileName, n.c_str(), n.size() * 2);
        }
        return err;
    }
    // Raises just the announced FileSize; read() still delivers the real data and then stops. The
    // lookup uses the name as the inner volume reports it, before any mapping.
    static EFI_STATUS EFIAPI get_info(EFI_FILE_PROTOCOL *This, const EFI_GUID *type, UINTN *size, void *buf) {
        EFI_FILE_PROTOCOL *in = ((File *)This)->inner;
        EFI_STATUS err = in->GetInfo(in, type, size, buf);
        if (err == EFI_SUCCESS && efi_guid_equal(type, &EFI_FILE_INFO_GUID)) {
            EFI_FILE_INFO *info = (EFI_FILE_INFO *)buf;
            auto it = current->extra_size.find((const char16_t *)info->FileName);
            if (it != current->extra_size.end())
                info->FileSize += it->second;
        }
        return err;
    }
    // The returned handle owns its File until close() deletes it. File{} zeroes the protocol, so
    // calls not assigned below are null: code under test that starts to use another one needs a
    // forwarder here.
    static EFI_FILE_PROTOCOL *wrap(EFI_FILE_PROTOCOL *inner) {
        File *f = new File{};
        f->inner = inner;
        f->proto.Revision = inner->Revision;
        f->proto.Open = open;
        f->proto.Close = close;
        f->proto.Read = read;
        f->proto.GetInfo = get_info;
        return &f->proto;
    }
    static EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, EFI_FILE_PROTOCOL **root) {
        EFI_FILE_PROTOCOL *r = nullptr;
        EFI_STATUS err = current->inner->OpenVolume(current->inner, &r);
        if (err == EFI_SUCCESS)
            *root = wrap(r);
        return err;
    }
    explicit WrappedVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *in) : inner(in) {
        current = this;
        sfs.Revision = in->Revision;
        sfs.OpenVolume = open_volume;
    }
};

TEST_F(Cpio, NamesWithSeparatorsStayOut) {
    fs.add_file(in_dropin(u"ok.cred"), "1");
    // These three are listed as "../../escape.cred", "a/b.cred" and "c\\d.cred". Packed as they
    // are, they would name places outside the target directory or below it.
    fs.add_file(in_dropin(u"..#..#escape.cred"), "2");
    fs.add_file(in_dropin(u"a#b.cred"), "3");
    fs.add_file(in_dropin(u"c%d.cred"), "4");
    WrappedVolume vol(fs.protocol());
    li->DeviceHandle = fw.install(nullptr, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &vol.sfs);

    // The wrapper really serves such names.
    struct iovec out = {};
    // Called directly because pack() always passes a measured pointer, and here it is null. With
    // no suffix filters either, the separators are the one reason left to skip the three files.
    ASSERT_EQ(pack_cpio(li, kDropinDir, nullptr, nullptr, "x", 0500, 0400, 12, u"d", &out, nullptr), EFI_SUCCESS);
    std::string bytes((const char *)out.iov_base, out.iov_len);
    pool_free(out.iov_base);
    EXPECT_EQ(names(bytes), (std::vector<std::string>{ "x", "x/ok.cred" }));
    EXPECT_EQ(console(), "");
}

TEST_F(Cpio, NothingToPack) {
    fake::Tcg2 tpm(fw);
    tpm.install();
    fs.add_dir(kDropinDir);
    fs.add_file(in_dropin(u"note.txt"), "not a credential");
    fs.add_file(in_dropin(u".x.cred"), "hidden");
    EFI_HANDLE volume = fs.install();
    fake::DevicePath not_a_file_path = fake::DevicePath().pci(1, 0);

    // Having nothing to pack counts as success with an unset iovec, not as an error. In the last
    // two rows the drop-in directory does exist, but its path cannot be derived without a file
    // path for the image.
    struct {
        const char *what;
        EFI_HANDLE device;
        const CHAR16 *dir;
        EFI_DEVICE_PATH_PROTOCOL *file_path;
    } cases[] = {
        { "no device handle", nullptr, nullptr, image_path.get() },
        { "no file system on the device", fw.new_handle(), nullptr, image_path.get() },
        { "no directory", volume, u"\\loader\\credentials", image_path.get() },
        { "no matching file", volume, nullptr, image_path.get() },
        { "image path is not a file path", volume, nullptr, not_a_file_path.get() },
        { "no image path", volume, nullptr, nullptr },
    };
    for (auto &c : cases) {
        li->DeviceHandle = c.device;
        li->FilePath = c.file_path;
        Packed r = pack(c.dir, u".cred", nullptr);
        EXPECT_EQ(r.status, EFI_SUCCESS) << c.what;
        EXPECT_FALSE(r.set) << c.what << ": no trailer-only archive";
        // pack() starts with measured set to true, so false here proves that the call wrote it.
        EXPECT_FALSE(r.measured) << c.what;
    }
    EXPECT_TRUE(tpm.events.empty());
    EXPECT_EQ(console(), "");
}

TEST_F(Cpio, VolumeAndDirectoryFailures) {
    fs.add_file(kDropinDir, "a file, not a directory");
    fs.add_file(u"\\creds\\a.cred", "x");
    install();

    // Unlike a missing volume or directory, one that exists but fails is reported. Count_ stands
    // for "inject nothing": that row fails by itself, because a plain file sits at the drop-in
    // path.
    struct {
        const char *what;
        const CHAR16 *dir;
        fake::Call call;
        EFI_STATUS inject;
        EFI_STATUS expected;
        std::string message;
    } cases[] = {
        { "volume", nullptr, fake::Call::OpenVolume, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
          "Unable to open root directory: Device error" },
        { "not a directory", nullptr, fake::Call::Count_, EFI_SUCCESS, EFI_LOAD_ERROR,
          "Failed to open extra directory of loaded image: Load error" },
        { "directory open", u"\\creds", fake::Call::FileOpen, EFI_ACCESS_DENIED, EFI_ACCESS_DENIED,
          "Failed to open extra directory of loaded image: Access denied" },
        { "directory read", u"\\creds", fake::Call::FileRead, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
          "Failed to read extra directory of loaded image: Device error" },
    };
    for (auto &c : cases) {
        fw.con_out.reset_record();
        if (c.call != fake::Call::Count_)
            fw.fail(c.call, c.inject);
        Packed r = pack(c.dir, u".cred", nullptr);
        // Cleared before the next row, so that an injected error cannot be taken for that row's
        // own result.
        fw.clear_failures();
        EXPECT_EQ(r.status, c.expected) << c.what;
        EXPECT_FALSE(r.set) << c.what;
        EXPECT_NE(console().find("@pack_cpio: " + c.message), std::string::npos) << c.what << "\n" << console();
    }
}

// A listing that starts over after its last entry (a FAT chain looping back): the walk stops after
// as many entries as a folder can hold, counting those the filters skip, and packs nothing.
TEST_F(Cpio, ADirectoryThatNeverEnds) {
    fs.add_dir(u"\\skipped");
    fs.add_file(u"\\skipped\\note.txt", "not a credential");
    fs.make_endless(u"\\skipped");
    fs.add_dir(u"\\kept");
    fs.add_file(u"\\kept\\a.cred", "a");
    fs.make_endless(u"\\kept");
    install();

    for (const CHAR16 *dir : { u"\\skipped", u"\\kept" }) {
        SCOPED_TRACE(fake::utf8((const char16_t *)dir));
        fw.con_out.reset_record();
        const uint64_t reads = fw.calls(fake::Call::FileRead);
        Packed r = pack(dir, u".cred", nullptr);
        EXPECT_EQ(r.status, EFI_VOLUME_CORRUPTED);
        EXPECT_FALSE(r.set);
        // The extra read is the one that finds yet another entry beyond the limit. Counting the
        // difference keeps the first directory's reads out of the second's total.
        EXPECT_EQ(fw.calls(fake::Call::FileRead) - reads, DIRECTORY_ENTRIES_MAX + 1);
        EXPECT_NE(console().find("@pack_cpio: Extra directory of loaded image lists more than 65536 entries, "
                                 "giving up: Volume corrupt"),
                  std::string::npos)
                << console();
    }
}

TEST_F(Cpio, UnreadableFilesAreLeftOut) {
    fake::Tcg2 tpm(fw);
    tpm.install();
    fs.add_file(in_dropin(u"a.cred"), "alpha");
    // The odd size is what the rule below recognises the file by: a read asking for 777 bytes can
    // only be for this one.
    fs.add_file(in_dropin(u"b.cred"), std::string(777, 'b')); // its read fails
    fs.add_file(in_dropin(u"c.cred"), "gamma");
    fs.add_file(in_dropin(u"d.cred"), "delta"); // its open fails
    install();
    fw.fail_when(fake::Call::FileRead, EFI_DEVICE_ERROR, [](const fake::CallContext &c) { return c.size == 777; });
    // Files are opened by bare name relative to the directory handle, hence the comparison with
    // "d.cred" and not a full path.
    fw.fail_when(fake::Call::FileOpen, EFI_ACCESS_DENIED, [](const fake::CallContext &c) {
        return c.name && std::u16string((const char16_t *)c.name) == u"d.cred";
    });

    Packed r = pack(nullptr, u".cred", nullptr);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    // Inode numbers stay consecutive over the files that made it.
    EXPECT_EQ(r.bytes, newc::Builder()
                               .dir(".extra", 0555)
                               .dir(".extra/credentials", 0500)
                               .file(".extra/credentials/a.cred", 0400, "alpha")
                               .file(".extra/credentials/c.cred", 0400, "gamma")
                               .finish());
    EXPECT_NE(console().find("Failed to read b.cred, ignoring: Device error"), std::string::npos) << console();
    EXPECT_NE(console().find("Failed to read d.cred, ignoring: Access denied"), std::string::npos) << console();

    // When no file can be read the directories and the trailer are still packed and measured.
    fw.fail_when(fake::Call::FileRead, EFI_DEVICE_ERROR, [](const fake::CallContext &c) { return c.size == 5; });
    // The earlier rules must still be in force: size 5 stops a.cred and c.cred, while b.cred is
    // stopped by its 777 bytes and d.cred by its name. The old event is dropped so that the count
    // below covers this call alone.
    tpm.events.clear();
    r = pack(nullptr, u".cred", nullptr);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.bytes, newc::Builder().dir(".extra", 0555).dir(".extra/credentials", 0500).finish());
    EXPECT_TRUE(r.measured);
    EXPECT_EQ(tpm.events.size(), 1u);
}

TEST_F(Cpio, FileThatEndsEarlyIsPackedAsRead) {
    fs.add_file(in_dropin(u"short.cred"), "0123456789");
    fs.add_file(in_dropin(u"z.cred"), "z");
    WrappedVolume vol(fs.protocol());
    // short.cred now announces 17 bytes but yields 10. The header must carry 10, or z.cred would
    // not start where a reader of the archive expects it.
    vol.extra_size[u"short.cred"] = 7;
    li->DeviceHandle = fw.install(nullptr, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &vol.sfs);

    Packed r = pack(nullptr, u".cred", nullptr);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.bytes, newc::Builder()
                               .dir(".extra", 0555)
                               .dir(".extra/credentials", 0500)
                               .file(".extra/credentials/short.cred", 0400, "0123456789")
                               .file(".extra/credentials/z.cred", 0400, "z")
                               .finish());
}

TEST_F(Cpio, LargestFilesGoWhenTheArchiveCannotBeAllocated) {
    fs.add_file(in_dropin(u"big.cred"), std::string(64 * 1024, 'B'));
    fs.add_file(in_dropin(u"mid.cred"), std::string(20 * 1024, 'M'));
    fs.add_file(in_dropin(u"small.cred"), "s");
    install();
    // big.cred alone exceeds the limit with its 64 KiB. Once it is dropped, 20 KiB, one byte and
    // the headers fit, so the two smaller files survive.
    fw.pool_limit = 32 * 1024;

    Packed r = pack(nullptr, u".cred", nullptr);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.bytes, newc::Builder()
                               .dir(".extra", 0555)
                               .dir(".extra/credentials", 0500)
                               .file(".extra/credentials/mid.cred", 0400, std::string(20 * 1024, 'M'))
                               .file(".extra/credentials/small.cred", 0400, "s")
                               .finish());
    EXPECT_NE(console().find("Failed to allocate room for big.cred, ignoring: Out of resources"), std::string::npos) << console();

}

TEST_F(Cpio, MeasurementFailureDropsTheArchive) {
    fake::Tcg2 tpm(fw);
    tpm.install();
    fs.add_file(u"\\loader\\credentials\\g.cred", "global");
    install();
    fw.fail(fake::Call::Tcg2HashLogExtendEvent, EFI_DEVICE_ERROR);

    Packed r = pack(u"\\loader\\credentials", u".cred", nullptr, ".extra/global_credentials", 0500, 0400, 12,
                    u"Global credentials initrd");
    // An archive that could not be measured is not handed out: the error is returned and the iovec
    // stays unset. A true measured flag is merely the value pack() started with.
    EXPECT_EQ(r.status, EFI_DEVICE_ERROR);
    EXPECT_FALSE(r.set);
    EXPECT_TRUE(r.measured) << "left alone on failure";
    EXPECT_NE(console().find("Unable to add cpio TPM measurement for PCR 12 (Global credentials initrd), ignoring: "
                             "Device error"),
              std::string::npos)
            << console();
}

// ---------------------------------------------------------------- outside archivers

std::string run_command(const std::string &cmd) {
    // Returns what the command printed. A failed start or a non-zero status is added as text, so
    // comparing with the expected output catches both.
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return "<popen failed>";
    char buf[4096];
    size_t n;
    // The pipe is drained before pclose, since a child blocked on a full pipe would never exit.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // pclose gives the wait status, not the bare exit code, so a command that exits with 1 shows
    // up as 256.
    int rc = pclose(p);
    if (rc != 0)
        out += "<exit " + std::to_string(rc) + ">";
    return out;
}

TEST_F(Cpio, ArchiversListAndExtract) {
    // The probe prints "ok" just when both tools are found. Otherwise the output differs and the
    // test is skipped rather than failed.
    if (run_command("command -v bsdtar >/dev/null && command -v cpio >/dev/null && echo ok") != "ok\n")
        GTEST_SKIP() << "bsdtar or cpio missing";

    std::string data(5000, 'q');
    fs.add_file(in_dropin(u"one.cred"), "first");
    fs.add_file(in_dropin(u"two.cred"), data);
    fs.add_file(in_dropin(u"empty.cred"), "");
    install();
    Packed r = pack(nullptr, u".cred", nullptr);
    ASSERT_EQ(r.status, EFI_SUCCESS);

    struct iovec lit = {};
    ASSERT_EQ(pack_cpio_literal("ID=test\n", 8, ".extra", u"os-release", 0555, 0444, &lit), EFI_SUCCESS);
    std::string literal((const char *)lit.iov_base, lit.iov_len);
    pool_free(lit.iov_base);

    // An array and not a pointer to a literal, because mkdtemp writes the generated name over the
    // X characters.
    char tmpl[] = "/tmp/cpio-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::filesystem::path tmp(tmpl);
    // Two archives back to back, as the kernel gets them.
    std::ofstream(tmp / "a.cpio", std::ios::binary) << r.bytes << literal;

    std::string listing = run_command("bsdtar -tvf " + (tmp / "a.cpio").string() + " 2>&1");
    // The mode strings stand for 0555, 0500 and 0400. The leading space and the newline around the
    // names pin whole names, so " .extra\n" is not satisfied by ".extra/credentials".
    for (const char *want : { "dr-xr-xr-x", " .extra\n", "dr-x------", " .extra/credentials\n", "-r--------",
                              " .extra/credentials/empty.cred\n", " .extra/credentials/one.cred\n",
                              " .extra/credentials/two.cred\n" })
        EXPECT_NE(listing.find(want), std::string::npos) << want << "\n" << listing;

    // cpio reads on after a trailer when asked to; extract each archive in turn.
    std::ofstream(tmp / "b.cpio", std::ios::binary) << r.bytes;
    std::ofstream(tmp / "c.cpio", std::ios::binary) << literal;
    std::filesystem::create_directory(tmp / "x");
    for (const char *a : { "b.cpio", "c.cpio" }) {
        // With stderr merged in, empty output means that cpio neither complained nor returned a
        // failure status.
        std::string out = run_command("cd " + (tmp / "x").string() + " && cpio -id --quiet < " + (tmp / a).string() +
                                      " 2>&1");
        EXPECT_EQ(out, "") << a;
    }

    auto read_file = [](const std::filesystem::path &p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    auto mode = [](const std::filesystem::path &p) {
        struct stat st {};
        EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
        // The mask drops the file type bits, leaving the permissions to compare with the modes
        // given to the packer.
        return st.st_mode & 07777;
    };
    std::filesystem::path x = tmp / "x" / ".extra";
    EXPECT_EQ(read_file(x / "credentials" / "one.cred"), "first");
    EXPECT_EQ(read_file(x / "credentials" / "two.cred"), data);
    EXPECT_EQ(read_file(x / "credentials" / "empty.cred"), "");
    EXPECT_EQ(read_file(x / "os-release"), "ID=test\n");
    EXPECT_EQ(mode(x), 0555u);
    EXPECT_EQ(mode(x / "credentials"), 0500u);
    EXPECT_EQ(mode(x / "credentials" / "one.cred"), 0400u);
    EXPECT_EQ(mode(x / "os-release"), 0444u);

    // The extracted directories are 0555 and 0500. Without write permission on them an ordinary
    // user could not delete their files, and remove_all would fail.
    run_command("chmod -R u+rwx " + tmp.string());
    std::filesystem::remove_all(tmp);
}

} // namespace
