// Drop-in directory packing with names and listings from the fuzzer: a directory of our own
// protocol lists arbitrary UCS-2 names (any unit, any length, '.' entries, sub-directories,
// records without a terminator, files that cannot be opened or read). The packed archive must
// hold exactly the names a reference filter written from the drop-in rules accepts, in code-unit
// order, each with its data, in strict "newc" form; the measured bytes are the archive. Accepted
// names also go through the one-file archive and the entry writers near the inode limit.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "cpio.h"
#include "fake-firmware.h"
#include "util.h"
#include "fuzz-support.h"

namespace {

struct Listed {
    std::u16string name;
    bool directory = false;
    bool unterminated = false; // the record's name has no NUL inside the record
    bool unreadable = false;   // Open fails (even data length) or Read fails (odd)
    std::string data;
};

// ------------------------------------------------------------------ the directory under test

const char16_t kDir[] = u"\\dropin";

std::vector<Listed> listing;
int open_handles = 0;

struct Handle {
    EFI_FILE_PROTOCOL proto; // first: This points here
    enum { Root, Dir, File } kind;
    size_t index = 0; // Dir: next entry; File: its entry
    uint64_t pos = 0;
};

Handle *self(EFI_FILE_PROTOCOL *p) {
    return reinterpret_cast<Handle *>(p);
}

EFI_FILE_PROTOCOL *new_handle(int kind, size_t index);

// One EFI_FILE_INFO record for a name; the size the caller needs when the buffer is short.
EFI_STATUS put_info(const std::u16string &name, bool terminated, uint64_t file_size, uint64_t attribute,
                    UINTN *size, void *buffer) {
    size_t need = offsetof(EFI_FILE_INFO, FileName) + (name.size() + (terminated ? 1 : 0)) * sizeof(CHAR16);
    if (*size < need) {
        *size = need;
        return EFI_BUFFER_TOO_SMALL;
    }
    // A record without its NUL fills the caller's buffer to the last unit, as a careless driver
    // could; readdir allocates exactly the size asked for.
    if (!terminated)
        need = *size - (*size - offsetof(EFI_FILE_INFO, FileName)) % sizeof(CHAR16);
    EFI_FILE_INFO *info = static_cast<EFI_FILE_INFO *>(buffer);
    memset(info, 0, offsetof(EFI_FILE_INFO, FileName));
    info->Size = need;
    info->FileSize = file_size;
    info->PhysicalSize = file_size;
    info->Attribute = attribute;
    size_t units = (need - offsetof(EFI_FILE_INFO, FileName)) / sizeof(CHAR16);
    for (size_t i = 0; i < units; i++)
        info->FileName[i] = i < name.size() ? name[i] : (terminated ? 0 : u'x');
    *size = need;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI f_open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **out, const CHAR16 *name, uint64_t mode,
                         uint64_t) {
    CHECK(This && out && name);
    CHECK(mode == EFI_FILE_MODE_READ);
    std::u16string n(reinterpret_cast<const char16_t *>(name));
    Handle *h = self(This);
    if (h->kind == Handle::Root) {
        if (n != kDir)
            return EFI_NOT_FOUND;
        *out = new_handle(Handle::Dir, 0);
        return EFI_SUCCESS;
    }
    CHECK(h->kind == Handle::Dir);
    // Only names the listing gave, and only those the filter may let through.
    for (size_t i = 0; i < listing.size(); i++)
        if (!listing[i].directory && !listing[i].unterminated && listing[i].name == n) {
            if (listing[i].unreadable && listing[i].data.size() % 2 == 0)
                return EFI_DEVICE_ERROR;
            *out = new_handle(Handle::File, i);
            return EFI_SUCCESS;
        }
    CHECK(!"opened a name the directory does not list");
    return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI f_close(EFI_FILE_PROTOCOL *This) {
    CHECK(This);
    delete self(This);
    open_handles--;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI f_read(EFI_FILE_PROTOCOL *This, UINTN *size, void *buffer) {
    CHECK(This && size);
    Handle *h = self(This);
    if (h->kind == Handle::Dir) {
        if (h->index >= listing.size()) {
            *size = 0;
            return EFI_SUCCESS;
        }
        const Listed &l = listing[h->index];
        EFI_STATUS err = put_info(l.name, !l.unterminated, l.data.size(), l.directory ? EFI_FILE_DIRECTORY : 0,
                                  size, buffer);
        if (err == EFI_SUCCESS)
            h->index++;
        return err;
    }
    CHECK(h->kind == Handle::File);
    const Listed &l = listing[h->index];
    if (l.unreadable)
        return EFI_DEVICE_ERROR;
    size_t n = std::min<uint64_t>(*size, l.data.size() - h->pos);
    if (n)
        memcpy(buffer, l.data.data() + h->pos, n);
    h->pos += n;
    *size = n;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI f_get_info(EFI_FILE_PROTOCOL *This, const EFI_GUID *type, UINTN *size, void *buffer) {
    CHECK(This && type && size);
    CHECK(efi_guid_equal(type, &EFI_FILE_INFO_GUID));
    Handle *h = self(This);
    if (h->kind == Handle::File) {
        const Listed &l = listing[h->index];
        return put_info(l.name, true, l.data.size(), 0, size, buffer);
    }
    return put_info(h->kind == Handle::Dir ? u"dropin" : u"", true, 0, EFI_FILE_DIRECTORY, size, buffer);
}

EFI_FILE_PROTOCOL *new_handle(int kind, size_t index) {
    Handle *h = new Handle{};
    h->proto.Revision = 0x00010000;
    h->proto.Open = f_open;
    h->proto.Close = f_close;
    h->proto.Read = f_read;
    h->proto.GetInfo = f_get_info;
    // Writing, seeking and the rest stay null: the packer has no business with them.
    h->kind = static_cast<decltype(h->kind)>(kind);
    h->index = index;
    open_handles++;
    return &h->proto;
}

EFI_STATUS EFIAPI open_volume_fn(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, EFI_FILE_PROTOCOL **root) {
    *root = new_handle(Handle::Root, 0);
    return EFI_SUCCESS;
}

EFI_SIMPLE_FILE_SYSTEM_PROTOCOL volume = { 0x00010000, open_volume_fn };

struct World {
    fake::Firmware fw;
    fake::Tcg2 tpm{ fw };
    EFI_HANDLE device;
    World() {
        fw.bind(ST, BS, RT);
        tpm.install();
        device = fw.install(nullptr, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &volume);
    }
};

World &world() {
    static World *w = new World();
    return *w;
}

// ------------------------------------------------------------------ the rules, restated

char16_t fold(char16_t c) {
    return c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c;
}

bool ends_with_no_case(const std::u16string &s, const std::u16string &suffix) {
    if (suffix.size() > s.size())
        return false;
    for (size_t i = 0; i < suffix.size(); i++)
        if (fold(s[s.size() - suffix.size() + i]) != fold(suffix[i]))
            return false;
    return true;
}

// Whether a listed entry belongs in the archive: a file (not a directory) whose name ends inside
// its record, is not empty, does not start with '.', holds only units up to 0x7F and no path
// separator, has at most 255 units, and ends in the match suffix but not the exclude suffix.
bool reference_accepts(const Listed &l, const std::u16string *match, const std::u16string *exclude) {
    if (l.directory || l.unterminated || l.name.empty() || l.name[0] == u'.' || l.name.size() > 255)
        return false;
    for (char16_t c : l.name)
        if (c > 0x7f || c == u'/' || c == u'\\' || c == 0)
            return false;
    if (match && !ends_with_no_case(l.name, *match))
        return false;
    if (exclude && ends_with_no_case(l.name, *exclude))
        return false;
    return true;
}

// ------------------------------------------------------------------ a strict "newc" reader

struct Entry {
    uint32_t inode, mode;
    std::string name, data;
    bool operator==(const Entry &) const = default;
};

bool hex_field(const std::string &a, size_t at, bool lower_only, uint32_t *v) {
    uint32_t r = 0;
    for (size_t i = 0; i < 8; i++) {
        char c = a[at + i];
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (!lower_only && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        r = r << 4 | d;
    }
    *v = r;
    return true;
}

// Every record up to the trailer; the archive must end with exactly the 124-byte trailer.
std::vector<Entry> parse_archive(const std::string &a) {
    std::vector<Entry> out;
    CHECK(a.size() % 4 == 0);
    CHECK(a.size() >= CPIO_TRAILER_SIZE);
    CHECK(memcmp(a.data() + a.size() - CPIO_TRAILER_SIZE, cpio_trailer, CPIO_TRAILER_SIZE) == 0);
    CHECK(memcmp(cpio_trailer, "070701", 6) == 0 && memcmp(cpio_trailer + 110, "TRAILER!!!\0\0\0\0", 14) == 0);
    size_t end = a.size() - CPIO_TRAILER_SIZE, pos = 0;
    while (pos < end) {
        CHECK(end - pos >= 110);
        CHECK(a.compare(pos, 6, "070701") == 0);
        uint32_t f[13];
        for (size_t i = 0; i < 13; i++)
            CHECK(hex_field(a, pos + 6 + 8 * i, true, &f[i]));
        // uid, gid 0; nlink 1; mtime, devices and check 0.
        CHECK(f[2] == 0 && f[3] == 0 && f[4] == 1 && f[5] == 0);
        CHECK(f[7] == 0 && f[8] == 0 && f[9] == 0 && f[10] == 0 && f[12] == 0);
        CHECK(f[0] != 0 && f[0] != UINT32_MAX);
        uint32_t type = f[1] & 0170000;
        CHECK(type == 0040000 || type == 0100000);
        if (type == 0040000)
            CHECK(f[6] == 0);
        uint32_t namesize = f[11];
        CHECK(namesize >= 1 && namesize <= end - pos - 110);
        size_t name_end = pos + 110 + namesize;
        CHECK(a[name_end - 1] == 0);
        CHECK(memchr(a.data() + pos + 110, 0, namesize - 1) == nullptr);
        size_t data = (name_end + 3) & ~size_t(3);
        CHECK(data <= end);
        for (size_t i = name_end; i < data; i++)
            CHECK(a[i] == 0);
        CHECK(f[6] <= end - data);
        size_t next = (data + f[6] + 3) & ~size_t(3);
        CHECK(next <= end);
        for (size_t i = data + f[6]; i < next; i++)
            CHECK(a[i] == 0);
        out.push_back({ f[0], f[1], a.substr(pos + 110, namesize - 1), a.substr(data, f[6]) });
        pos = next;
    }
    CHECK(pos == end);
    return out;
}

// The directory entries pack_cpio_prefix makes for target, inodes from *inode on.
void expect_prefix(const std::string &target, uint32_t dir_mode, uint32_t *inode, std::vector<Entry> *out) {
    for (size_t i = 0; i < target.size(); i++)
        if (target[i] == '/' && i > 0 && target[i - 1] != '/')
            out->push_back({ (*inode)++, 0040555, target.substr(0, i), {} });
    out->push_back({ (*inode)++, 0040000 | dir_mode, target, {} });
}

std::string ascii(const std::u16string &s) {
    std::string r;
    for (char16_t c : s)
        r.push_back(static_cast<char>(c));
    return r;
}

std::string bytes_of(const void *p, size_t n) {
    return n ? std::string(static_cast<const char *>(p), n) : std::string();
}

// ------------------------------------------------------------------ input

struct Reader {
    const uint8_t *p, *e;
    bool more() const { return p < e; }
    uint8_t byte() { return p < e ? *p++ : 0; }
    std::u16string units(size_t n) {
        std::u16string s;
        for (size_t i = 0; i < n; i++) {
            uint8_t lo = byte(), hi = byte();
            // Many names are ASCII: a zero high byte is common, and a unit of 0 stands for 'x'.
            char16_t c = static_cast<char16_t>(lo | hi << 8);
            s.push_back(c ? c : u'x');
        }
        return s;
    }
};

const char *const kTargets[] = { ".extra/credentials", ".extra/sysext", ".extra", "", "a//b/", "/x" };
const char16_t *const kSuffixes[] = { u".cred", u".raw", u".confext.raw", u".CrEd" };

void check_literal(const Listed &l, const std::string &target) {
    struct iovec out = {};
    EFI_STATUS err = pack_cpio_literal(l.data.data(), l.data.size(), target.c_str(),
                                       reinterpret_cast<const CHAR16 *>(l.name.c_str()), 0555, 0444, &out);
    CHECK(err == EFI_SUCCESS && iovec_is_set(&out));
    std::string a = bytes_of(out.iov_base, out.iov_len);
    pool_free(out.iov_base);

    std::vector<Entry> want;
    uint32_t inode = 1;
    expect_prefix(target, 0555, &inode, &want);
    size_t prefix = 0;
    for (const Entry &e : want)
        prefix += (110 + e.name.size() + 1 + 3) & ~size_t(3);
    want.push_back({ inode, 0100444, target + "/" + ascii(l.name), l.data });
    CHECK(parse_archive(a) == want);
    CHECK(a.size() == prefix + ((110 + target.size() + 1 + l.name.size() + 1 + 3) & ~size_t(3)) +
                              ((l.data.size() + 3) & ~size_t(3)) + CPIO_TRAILER_SIZE);
}

// Entry writers started near the end of the inode space: entries until the counter is used up,
// which fails and leaves the archive as it was; 0xFFFFFFFF is never an inode.
void check_writers(const Listed &l, const std::string &target, uint8_t start) {
    void *a = nullptr;
    size_t n = 0;
    uint32_t inode = UINT32_MAX - (start % 4);
    std::vector<Entry> want;
    const CHAR16 *name = reinterpret_cast<const CHAR16 *>(l.name.c_str());
    for (int i = 0; i < 5; i++) {
        bool dir = (start >> (2 + i)) & 1;
        uint32_t before = inode;
        size_t old_n = n;
        std::string old = bytes_of(a, n);
        EFI_STATUS err = dir ? pack_cpio_dir(target.c_str(), 0700, &inode, &a, &n)
                             : pack_cpio_one(name, l.data.data(), l.data.size(), target.c_str(), 0600, &inode, &a, &n);
        if (before == UINT32_MAX) {
            CHECK(err == EFI_OUT_OF_RESOURCES && inode == before && n == old_n && bytes_of(a, n) == old);
            continue;
        }
        CHECK(err == EFI_SUCCESS && inode == before + 1 && n % 4 == 0);
        CHECK(bytes_of(a, old_n) == old);
        want.push_back(dir ? Entry{ before, 0040700, target, {} }
                           : Entry{ before, 0100600, target + "/" + ascii(l.name), l.data });
    }
    std::string s = bytes_of(a, n) + std::string(cpio_trailer, CPIO_TRAILER_SIZE);
    pool_free(a);
    CHECK(parse_archive(s) == want);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    World &w = world();
    w.fw.bind(ST, BS, RT);
    Reader in{ data, data + size };

    uint8_t config = in.byte();
    std::string target = kTargets[config % 6];
    uint32_t dir_mode = (config & 0x40) ? 0700 : 0500;

    // Suffixes: none, one of the table, or the first fuzzer string.
    std::u16string match_s, exclude_s;
    const std::u16string *match = nullptr, *exclude = nullptr;
    uint8_t sfx = in.byte();
    auto suffix = [&](uint8_t v, std::u16string *s) -> const std::u16string * {
        switch (v & 7) {
        case 0:
        case 1:
            return nullptr;
        case 2:
            *s = in.units(in.byte() % 8);
            return s;
        default:
            *s = kSuffixes[((v & 7) - 3) % 4];
            return s;
        }
    };
    match = suffix(sfx, &match_s);
    exclude = suffix(sfx >> 4, &exclude_s);

    listing.clear();
    while (in.more() && listing.size() < 48) {
        uint8_t flags = in.byte();
        size_t len = in.byte();
        if (len == 255)
            len += in.byte();
        Listed l;
        l.name = in.units(len);
        l.directory = flags & 1;
        l.unterminated = (flags & 6) == 6;
        l.unreadable = (flags & 6) == 2;
        for (size_t i = 0; i < (size_t)(flags >> 3); i++)
            l.data.push_back(static_cast<char>('a' + (listing.size() + i) % 26));
        // One entry per name (directories list a name once).
        bool dup = false;
        for (const Listed &o : listing)
            dup |= o.name == l.name;
        if (!dup)
            listing.push_back(l);
    }

    std::vector<const Listed *> accepted;
    for (const Listed &l : listing)
        if (reference_accepts(l, match, exclude))
            accepted.push_back(&l);
    std::stable_sort(accepted.begin(), accepted.end(),
                     [](const Listed *a, const Listed *b) { return a->name < b->name; });

    EFI_LOADED_IMAGE_PROTOCOL *li = w.fw.loaded_image(w.fw.image);
    li->DeviceHandle = w.device;
    struct iovec out = { reinterpret_cast<void *>(1), 1 };
    bool measured = true;
    EFI_STATUS err = pack_cpio(li, kDir, match ? reinterpret_cast<const CHAR16 *>(match->c_str()) : nullptr,
                               exclude ? reinterpret_cast<const CHAR16 *>(exclude->c_str()) : nullptr,
                               target.c_str(), dir_mode, 0400, 12, u"Drop-ins", &out, &measured);
    CHECK(err == EFI_SUCCESS);
    CHECK(open_handles == 0);

    if (accepted.empty()) {
        // Nothing to pack: no archive, not even a trailer, and nothing measured.
        CHECK(out.iov_base == nullptr && out.iov_len == 0 && !measured);
        CHECK(w.tpm.events.empty());
    } else {
        CHECK(iovec_is_set(&out));
        std::string a = bytes_of(out.iov_base, out.iov_len);
        pool_free(out.iov_base);

        std::vector<Entry> want;
        uint32_t inode = 1;
        expect_prefix(target, dir_mode, &inode, &want);
        for (const Listed *l : accepted)
            if (!l->unreadable)
                want.push_back({ inode++, 0100400, target + "/" + ascii(l->name), l->data });
        CHECK(parse_archive(a) == want);

        // The archive is measured as returned, once, into the PCR asked for.
        CHECK(measured);
        CHECK(w.tpm.events.size() == 1);
        CHECK(w.tpm.events[0].index == 12);
        CHECK(bytes_of(w.tpm.events[0].data.data(), w.tpm.events[0].data.size()) == a);
    }

    for (size_t i = 0; i < accepted.size() && i < 4; i++) {
        check_literal(*accepted[i], target);
        check_writers(*accepted[i], target, config ^ static_cast<uint8_t>(i * 37));
    }

    CHECK(w.fw.live_pool().empty());
    CHECK(w.fw.errors().empty());
    // Whatever this input allocated is released before the next one (libFuzzer counts it a leak).
    std::vector<Listed>().swap(listing);
    std::vector<fake::MeasuredEvent>().swap(w.tpm.events);
    w.fw.con_out.reset_record();
    w.fw.std_err.reset_record();
    return 0;
}
