// Fake protocol implementations: file system, block I/O, LoadFile2, TCG2, CC, RNG, GOP, console control,
// device path to text, shell parameters.
#include "fake-firmware.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#pragma clang diagnostic ignored "-Wmissing-field-initializers"

namespace fake {

namespace {

// Ends the process for broken test setup or a failed crypto call, where no EFI status could carry
// the error. Because it does not return, callers such as make and digest need no path for
// continuing after it.
[[noreturn]] void die(const char *what) {
    fprintf(stderr, "fake protocols: %s\n", what);
    abort();
}

// A true result means *s holds a status that the calling fake must return at once instead of doing
// its work.
bool inject(Firmware &fw, CallContext ctx, EFI_STATUS *s) { return fw.injected(ctx, s); }

// Expands to a return from the enclosing function, so it fits functions that return EFI_STATUS;
// DpTextFns::result returns a pointer and has to ask the injector itself. Position matters: checks
// above the macro win over an injected status, while checks and side effects below it are skipped.
// The braces keep inj_ local.
#define INJECT(fw, ...)                                                                                                 \
    {                                                                                                                  \
        EFI_STATUS inj_;                                                                                               \
        if (inject(fw, CallContext{__VA_ARGS__}, &inj_))                                                               \
            return inj_;                                                                                               \
    }

// The result has the length of md's digest: 32 bytes for SHA-256, 48 for SHA-384. With n = 0 it is
// the digest of the empty message, which is what an event without data is measured as.
std::vector<uint8_t> digest(const EVP_MD *md, const void *data, size_t n) {
    std::vector<uint8_t> out(EVP_MD_get_size(md));
    unsigned len = 0;
    if (!EVP_Digest(data, n, out.data(), &len, md, nullptr))
        die("EVP_Digest failed");
    return out;
}

// Computes reg = H(reg || d), the TPM extend operation. The old register value has to come first,
// since swapping the two gives another hash. The whole result is copied back, so N must be at
// least md's digest size.
template <size_t N> void extend(std::array<uint8_t, N> &reg, const std::vector<uint8_t> &d, const EVP_MD *md) {
    std::vector<uint8_t> buf(reg.begin(), reg.end());
    buf.insert(buf.end(), d.begin(), d.end());
    auto r = digest(md, buf.data(), buf.size());
    std::copy(r.begin(), r.end(), reg.begin());
}

// Folds ASCII letters alone: 'a' (97) becomes 'A' (65), while an accented letter stays as it is
// and so matches just its own case.
char16_t fold(char16_t c) { return c >= u'a' && c <= u'z' ? (char16_t)(c - 32) : c; }
bool name_eq(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (fold(a[i]) != fold(b[i]))
            return false;
    return true;
}

// Both slashes separate, and empty parts are dropped: "\EFI\\BOOT/" gives EFI and BOOT, and "\"
// gives an empty list, which callers take as the starting folder. "." and ".." come back as
// ordinary parts; file_open gives them meaning, lookup and make do not.
std::vector<std::u16string> split_path(std::u16string_view p) {
    std::vector<std::u16string> v;
    std::u16string cur;
    for (char16_t c : p) {
        if (c == u'\\' || c == u'/') {
            if (!cur.empty())
                v.push_back(cur);
            cur.clear();
        } else
            cur.push_back(c);
    }
    if (!cur.empty())
        v.push_back(cur);
    return v;
}

// With a path, the interface goes on the handle that add_device returns, not on the argument.
// Without one, the argument is passed straight to install.
EFI_HANDLE install_on(Firmware &fw, EFI_HANDLE handle, const DevicePath *path, const EFI_GUID &guid, void *iface) {
    if (path)
        handle = fw.add_device(*path, handle);
    return fw.install(handle, guid, iface);
}

} // namespace

// ================================================================== file system
struct FileSystem::Node {
    std::u16string name;
    bool dir = false;
    bool endless = false;   // a folder whose listing starts over after its last entry
    // May hold the directory bit when set by add_file or add_dir, so readers should trust dir
    // instead. fill_info masks the bit out and derives it from dir again.
    uint64_t attributes = 0;
    std::vector<uint8_t> data;
    // Owns the subtree. Entries are listed by file_read in this order, which is the order of
    // creation. Holding them by pointer keeps Node addresses stable when the vector grows.
    std::vector<std::unique_ptr<Node>> children;
    // Null for the root, which is how file_open stops ".." from climbing past the top. It is not
    // cleared when a node is detached, so open handles can still follow it.
    Node *parent = nullptr;

    // Linear search that ignores ASCII case and returns the first match, or null when there is
    // none.
    Node *child(std::u16string_view n) {
        for (auto &c : children)
            if (name_eq(c->name, n))
                return c.get();
        return nullptr;
    }
};

struct FileWrap {
    // Must stay the first member: callers hold a pointer to proto, and file_of casts that same
    // address back to FileWrap to reach h.
    EFI_FILE_PROTOCOL proto;
    FileSystem::Handle *h;
};

// State of one open. Two opens of the same file share the Node but have separate positions and
// modes. The object outlives its close, so that a later call through the stale pointer can still
// be recognised and recorded.
struct FileSystem::Handle {
    FileWrap w;
    FileSystem *fs;
    Node *node;
    uint64_t mode;
    uint64_t pos = 0;
    // Number of directory entries handed out so far, counting "." and "..". In an endless folder
    // it keeps growing past the entry count and file_read reduces it with a modulo.
    size_t dir_index = 0;
    bool closed = false;
    // Fixed at open time, so error messages and open_report can still name a file that has since
    // been deleted.
    std::u16string path;
};

struct FsWrap {
    // First member for the same reason as in FileWrap: fs_open_volume casts the protocol pointer
    // back to the wrapper.
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL proto;
    FileSystem *fs;
};

struct FileSystem::Impl {
    Firmware &fw;
    FsWrap w;
    Node root;
    // Closing sets a flag and leaves the entry here. That keeps pointers given to callers valid
    // and makes the vector's size the total number of opens.
    std::vector<std::unique_ptr<Handle>> handles;
    // Deleted nodes move here instead of being freed, because other open handles may still point
    // at them.
    std::vector<std::unique_ptr<Node>> graveyard;
    // The root is a folder with an empty name and no parent; path_of and file_get_info treat it
    // separately for that reason.
    explicit Impl(Firmware &f) : fw(f) { root.dir = true; }

    // Walks up the parents and puts each name in front: for BOOT inside EFI, p is "\BOOT" and then
    // "\EFI\BOOT". The root needs its own case, as the loop would produce an empty string for it.
    std::u16string path_of(const Node *n) const {
        if (n == &root)
            return u"\\";
        std::u16string p;
        for (; n && n != &root; n = n->parent)
            p = u"\\" + n->name + p;
        return p;
    }
    // Returns null when a part is missing or when the path goes on below a file. An empty path or
    // "\" yields the root. The result may be a file or a folder, so callers check dir.
    Node *lookup(std::u16string_view path) {
        Node *n = &root;
        for (auto &c : split_path(path)) {
            if (!n->dir)
                return nullptr;
            n = n->child(c);
            if (!n)
                return nullptr;
        }
        return n;
    }
    // Finds or creates a node, creating missing parents as folders: "\EFI\BOOT\a.efi" with dir
    // false makes two folders and one file. If the last part already exists it is returned
    // whatever its kind, which is why add_file and add_dir check dir afterwards.
    Node *make(std::u16string_view path, bool dir) {
        auto parts = split_path(path);
        if (parts.empty())
            die("FileSystem: empty path");
        Node *n = &root;
        for (size_t i = 0; i < parts.size(); i++) {
            Node *c = n->child(parts[i]);
            bool last = i + 1 == parts.size();
            if (!c) {
                auto nn = std::make_unique<Node>();
                nn->name = parts[i];
                nn->dir = !last || dir;
                nn->parent = n;
                // Take the raw pointer before the move on the next line empties nn.
                c = nn.get();
                n->children.push_back(std::move(nn));
            } else if (!last && !c->dir)
                die("FileSystem: a path component is a file");
            n = c;
        }
        return n;
    }
    // Adds an open without any permission check; callers have to validate mode first. The back
    // pointer in w.h stays right because the Handle lives on the heap and is not moved when the
    // handles vector grows.
    Handle *open_handle(Node *n, uint64_t mode) {
        auto h = std::make_unique<Handle>();
        h->w.h = h.get();
        h->w.proto = file_proto();
        h->fs = w.fs;
        h->node = n;
        h->mode = mode;
        h->path = path_of(n);
        Handle *r = h.get();
        handles.push_back(std::move(h));
        return r;
    }
    static EFI_FILE_PROTOCOL file_proto();
};

namespace {

// Works because proto is the first member of FileWrap. It is meant for pointers that came from
// open_handle, since the cast itself cannot tell a foreign pointer apart.
FileSystem::Handle *file_of(EFI_FILE_PROTOCOL *This) {
    return This ? reinterpret_cast<FileWrap *>(This)->h : nullptr;
}

// Every file function: the handle must be one of ours and still open.
#define FILE_ENTER(call, ...)                                                                                           \
    if (!This)                                                                                                         \
        return EFI_INVALID_PARAMETER;                                                                                  \
    FileSystem::Handle *h = file_of(This);                                                                             \
    FileSystem::Impl &I = *fs_of(h)->impl;                                                                             \
    if (h->closed) {                                                                                                   \
        I.fw.record_error(std::string(call_name(call)) + " on a closed file handle " + utf8(h->path));                \
        return EFI_INVALID_PARAMETER;                                                                                  \
    }                                                                                                                  \
    INJECT(I.fw, call, 0, __VA_ARGS__)

FileSystem *fs_of(FileSystem::Handle *h) { return h->fs; }

// Size in bytes including the terminating null: the name "ab" needs the fixed part plus (2 + 1) *
// 2 = 6 bytes.
size_t info_size(const std::u16string &name) { return offsetof(EFI_FILE_INFO, FileName) + (name.size() + 1) * 2; }

// Writes info_size(name) bytes, so the caller must have checked the buffer beforehand. The name is
// a separate argument because "." and ".." describe a node under another name and the root is
// reported with an empty one.
void fill_info(FileSystem &fs, const FileSystem::Node *n, const std::u16string &name, void *buf) {
    auto *info = (EFI_FILE_INFO *)buf;
    info->Size = info_size(name);
    info->FileSize = n->dir ? 0 : n->data.size();
    // Rounds up to whole 512-byte units: 513 bytes give (513 + 511) / 512 * 512 = 1024, and an
    // empty file stays at 0.
    info->PhysicalSize = n->dir ? 0 : (n->data.size() + 511) / 512 * 512;
    info->CreateTime = info->LastAccessTime = info->ModificationTime = fs.file_time;
    info->Attribute = (n->attributes & ~EFI_FILE_DIRECTORY) | (n->dir ? EFI_FILE_DIRECTORY : 0);
    memcpy(info->FileName, name.c_str(), (name.size() + 1) * 2);
}

// Walks the path one part at a time from the root or from this handle's folder, creating the last
// part if asked, and then makes a new Handle. The handle it was called through is left unchanged
// and still has to be closed separately.
EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **out, const CHAR16 *name, uint64_t mode, uint64_t attr) {
    FILE_ENTER(Call::FileOpen, mode, 0, 0, nullptr, name)
    FileSystem *fs = fs_of(h);
    if (!out || !name)
        return EFI_INVALID_PARAMETER;
    // UEFI allows exactly these three combinations: read, read and write, or read, write and
    // create. Write without read is refused.
    if (mode != EFI_FILE_MODE_READ && mode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) &&
        mode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE))
        return EFI_INVALID_PARAMETER;
    // Attributes matter just for a create, so stray bits in attr are ignored for other modes.
    if ((mode & EFI_FILE_MODE_CREATE) && (attr & ~EFI_FILE_VALID_ATTR))
        return EFI_INVALID_PARAMETER;
    std::u16string_view path(name, std::char_traits<char16_t>::length(name));
    // A leading backslash starts at the root; anything else is relative to this handle. An empty
    // name leaves the list of parts empty and so opens the same folder a second time.
    FileSystem::Node *n = (!path.empty() && path[0] == u'\\') ? &I.root : h->node;
    if (!n->dir)
        return EFI_NOT_FOUND;
    auto parts = split_path(path);
    for (size_t i = 0; i < parts.size(); i++) {
        const std::u16string &c = parts[i];
        bool last = i + 1 == parts.size();
        // The previous part may have been a file, as in "a.txt\b"; nothing can be looked up below
        // it.
        if (!n->dir)
            return EFI_NOT_FOUND;
        if (c == u".")
            continue;
        if (c == u"..") {
            if (!n->parent)
                return EFI_NOT_FOUND;
            n = n->parent;
            continue;
        }
        FileSystem::Node *next = n->child(c);
        if (!next) {
            // Create applies to the last part alone. With "new\file" and no folder "new", the open
            // fails instead of making the folder.
            if (!last || !(mode & EFI_FILE_MODE_CREATE))
                return EFI_NOT_FOUND;
            // Checked before the node is built, so a refused create leaves the tree as it was.
            if (fs->read_only)
                return EFI_WRITE_PROTECTED;
            auto nn = std::make_unique<FileSystem::Node>();
            nn->name = c;
            // The folder bit is kept in dir and stripped from attributes. An existing node does
            // not come through here, so opening it with create leaves its kind and attributes
            // alone.
            nn->dir = attr & EFI_FILE_DIRECTORY;
            nn->attributes = attr & ~EFI_FILE_DIRECTORY;
            nn->parent = n;
            next = nn.get();
            n->children.push_back(std::move(nn));
        }
        n = next;
    }
    // Covers nodes that already exist, where the create branch and its own write check were not
    // entered.
    if ((mode & EFI_FILE_MODE_WRITE) && fs->read_only)
        return EFI_WRITE_PROTECTED;
    // The read-only attribute blocks writing to files; a folder carrying it can still be opened
    // for writing.
    if ((mode & EFI_FILE_MODE_WRITE) && (n->attributes & EFI_FILE_READ_ONLY) && !n->dir)
        return EFI_ACCESS_DENIED;
    FileSystem::Handle *nh = I.open_handle(n, mode);
    // Records the path built by path_of, not the caller's text: opening "efi\.\boot" is logged as
    // "\EFI\BOOT" if those are the stored names. Failed opens are not logged.
    fs->opened_paths.push_back(nh->path);
    *out = &nh->w.proto;
    return EFI_SUCCESS;
}

// Marks the handle closed and keeps it allocated. A second close is caught by FILE_ENTER, recorded
// as an error and refused. An injected status returns before the flag is set, so the handle still
// counts as open.
EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL *This) {
    FILE_ENTER(Call::FileClose)
    h->closed = true;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_delete(EFI_FILE_PROTOCOL *This) {
    FILE_ENTER(Call::FileDelete)
    FileSystem *fs = fs_of(h);
    // The handle is closed before the checks below, as UEFI requires: even a failed delete uses it
    // up.
    h->closed = true;
    FileSystem::Node *n = h->node;
    // A refused delete gives a warning status, not an error. It applies to the root, a handle
    // without write mode, a read-only volume and a folder that still has entries.
    if (n == &I.root || !(h->mode & EFI_FILE_MODE_WRITE) || fs->read_only || (n->dir && !n->children.empty()))
        return EFI_WARN_DELETE_FAILURE;
    auto &sib = n->parent->children;
    // If the node was already detached through another handle, the search finds nothing and the
    // call still succeeds.
    for (auto it = sib.begin(); it != sib.end(); ++it)
        if (it->get() == n) {
            // Move the node out before erasing its slot; erasing first would free it under handles
            // that still use it.
            I.graveyard.push_back(std::move(*it));
            sib.erase(it);
            break;
        }
    return EFI_SUCCESS;
}

// For a file this copies bytes and advances pos. For a folder each call returns one EFI_FILE_INFO
// entry and advances dir_index; a size of 0 with success marks the end of the listing.
EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL *This, UINTN *size, void *buf) {
    FILE_ENTER(Call::FileRead, size ? *size : 0, h->pos)
    FileSystem *fs = fs_of(h);
    if (!size || (*size && !buf))
        return EFI_INVALID_PARAMETER;
    FileSystem::Node *n = h->node;
    if (!n->dir) {
        // Past the end is an error, while exactly at the end is a normal read of 0 bytes. The
        // check also keeps the subtraction below from wrapping.
        if (h->pos > n->data.size())
            return EFI_DEVICE_ERROR;
        // A read near the end is cut short: 10 bytes of data, pos 8 and *size 5 give k = 2, and
        // the caller learns that through *size.
        size_t k = std::min<uint64_t>(*size, n->data.size() - h->pos);
        if (k)
            memcpy(buf, n->data.data() + h->pos, k);
        h->pos += k;
        *size = k;
        return EFI_SUCCESS;
    }
    // The two extra entries exist for subfolders alone, which also guarantees that n->parent below
    // is not null.
    bool dots = fs->dot_entries && n != &I.root;
    size_t ndots = dots ? 2 : 0;
    size_t count = ndots + n->children.size();
    // An endless folder skips this exit and starts over. The extra test of count still ends the
    // listing of a folder with no entries, so the modulo below cannot divide by zero.
    if (h->dir_index >= count && !(n->endless && count)) {
        *size = 0;
        return EFI_SUCCESS;
    }
    // With 3 entries and dir_index 4, an endless folder returns entry 1 again. In an ordinary
    // folder the modulo changes nothing, as dir_index is below count here.
    const size_t index = h->dir_index % count;
    const FileSystem::Node *e;
    std::u16string name;
    if (index < ndots) {
        e = index == 0 ? n : n->parent;
        name = index == 0 ? u"." : u"..";
    } else {
        e = n->children[index - ndots].get();
        name = e->name;
    }
    size_t need = info_size(name);
    // dir_index has not moved yet, so the caller can retry with a larger buffer and get the same
    // entry instead of skipping it.
    if (*size < need) {
        *size = need;
        return EFI_BUFFER_TOO_SMALL;
    }
    fill_info(*fs, e, name, buf);
    *size = need;
    h->dir_index++;
    return EFI_SUCCESS;
}

// Writes at the handle's position and may accept fewer bytes than asked, so a caller has to look
// at *size even after success.
EFI_STATUS EFIAPI file_write(EFI_FILE_PROTOCOL *This, UINTN *size, const void *buf) {
    FILE_ENTER(Call::FileWrite, size ? *size : 0, h->pos)
    FileSystem *fs = fs_of(h);
    if (!size || (*size && !buf))
        return EFI_INVALID_PARAMETER;
    if (h->node->dir)
        return EFI_UNSUPPORTED;
    if (fs->read_only)
        return EFI_WRITE_PROTECTED;
    if (!(h->mode & EFI_FILE_MODE_WRITE))
        return EFI_ACCESS_DENIED;
    // short_write caps what one call takes: with a cap of 3, a request for 10 bytes writes 3,
    // advances pos by 3 and reports 3 with EFI_SUCCESS.
    size_t k = std::min<uint64_t>(*size, fs->short_write);
    auto &d = h->node->data;
    // Writing beyond the end fills the gap with zeros: 4 bytes of data, pos 6 and 2 bytes to write
    // give 8 bytes, of which bytes 4 and 5 are zero.
    if (d.size() < h->pos + k)
        d.resize(h->pos + k, 0);
    if (k)
        memcpy(d.data() + h->pos, buf, k);
    h->pos += k;
    *size = k;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_get_position(EFI_FILE_PROTOCOL *This, uint64_t *pos) {
    FILE_ENTER(Call::FileGetPosition)
    if (!pos)
        return EFI_INVALID_PARAMETER;
    // A folder has an entry counter instead of a byte offset, so there is no position to report.
    if (h->node->dir)
        return EFI_UNSUPPORTED;
    *pos = h->pos;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_set_position(EFI_FILE_PROTOCOL *This, uint64_t pos) {
    FILE_ENTER(Call::FileSetPosition, 0, pos)
    if (h->node->dir) {
        // The one position a folder accepts is 0, which restarts its listing.
        if (pos != 0)
            return EFI_UNSUPPORTED;
        h->dir_index = 0;
        return EFI_SUCCESS;
    }
    // The largest 64-bit value means the end of the file. Other values are stored without
    // comparing them to the file size; a later read past the end fails, and a later write fills
    // the gap.
    h->pos = pos == UINT64_MAX ? h->node->data.size() : pos;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL *This, const EFI_GUID *type, UINTN *size, void *buf) {
    FILE_ENTER(Call::FileGetInfo, size ? *size : 0, 0, 0, type)
    FileSystem *fs = fs_of(h);
    if (!type || !size)
        return EFI_INVALID_PARAMETER;
    if (!efi_guid_equal(type, &EFI_FILE_INFO_GUID))
        return EFI_UNSUPPORTED;
    // UEFI gives the root folder an empty file name, so its info is just the fixed part plus the
    // terminator.
    std::u16string name = h->node == &I.root ? std::u16string() : h->node->name;
    size_t need = info_size(name);
    // Checked before buf, so the usual first call with size 0 and a null buffer learns the needed
    // size instead of being rejected.
    if (*size < need) {
        *size = need;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!buf)
        return EFI_INVALID_PARAMETER;
    fill_info(*fs, h->node, name, buf);
    *size = need;
    return EFI_SUCCESS;
}

// Changes size and attributes. The times and the physical size in the caller's record are ignored.
EFI_STATUS EFIAPI file_set_info(EFI_FILE_PROTOCOL *This, const EFI_GUID *type, UINTN size, void *buf) {
    FILE_ENTER(Call::FileSetInfo, size, 0, 0, type)
    FileSystem *fs = fs_of(h);
    if (!type || !buf)
        return EFI_INVALID_PARAMETER;
    if (!efi_guid_equal(type, &EFI_FILE_INFO_GUID))
        return EFI_UNSUPPORTED;
    // Room for the fixed part and at least a terminating null, so that reading FileName below
    // stays inside the buffer.
    if (size < offsetof(EFI_FILE_INFO, FileName) + 2)
        return EFI_BAD_BUFFER_SIZE;
    if (fs->read_only)
        return EFI_WRITE_PROTECTED;
    if (!(h->mode & EFI_FILE_MODE_WRITE))
        return EFI_ACCESS_DENIED;
    auto *info = (const EFI_FILE_INFO *)buf;
    // The scan is bounded by the buffer, not by a terminator. With 6 bytes for the name, maxn is
    // 3: "ab" plus null gives len 2, while "abc" without a null reaches len 3 and is refused.
    size_t maxn = (size - offsetof(EFI_FILE_INFO, FileName)) / 2, len = 0;
    while (len < maxn && info->FileName[len])
        len++;
    if (len == maxn)
        return EFI_BAD_BUFFER_SIZE;
    std::u16string_view name(info->FileName, len);
    // The comparison ignores ASCII case, so a name differing just in case passes, but the stored
    // name stays as it was. For the root the name is not compared.
    if (h->node != &I.root && !name_eq(name, h->node->name))
        return EFI_UNSUPPORTED; // renaming is not supported by the fake
    // The directory bit must match the node's kind, since a file cannot be turned into a folder or
    // back.
    if (((info->Attribute & EFI_FILE_DIRECTORY) != 0) != h->node->dir)
        return EFI_ACCESS_DENIED;
    // Cuts the file or extends it with zeros. Positions of open handles are not adjusted, so a
    // handle may end up past the new end.
    if (!h->node->dir)
        h->node->data.resize(info->FileSize, 0);
    h->node->attributes = info->Attribute & ~EFI_FILE_DIRECTORY;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_flush(EFI_FILE_PROTOCOL *This) {
    FILE_ENTER(Call::FileFlush)
    FileSystem *fs = fs_of(h);
    if (fs->read_only)
        return EFI_WRITE_PROTECTED;
    if (!(h->mode & EFI_FILE_MODE_WRITE))
        return EFI_ACCESS_DENIED;
    // Counts flushes that passed the checks; refused and injected ones are left out.
    fs->flushes++;
    return EFI_SUCCESS;
}

// Each call makes a new root handle that has to be closed like any other open.
EFI_STATUS EFIAPI fs_open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **root) {
    if (!This)
        return EFI_INVALID_PARAMETER;
    FileSystem *fs = reinterpret_cast<FsWrap *>(This)->fs;
    INJECT(fs->impl->fw, Call::OpenVolume)
    if (!root)
        return EFI_INVALID_PARAMETER;
    // Root handles get write mode from the volume's state at this moment. Later changes of
    // read_only do not alter the mode, which is why the write paths test read_only again.
    FileSystem::Handle *h =
        fs->impl->open_handle(&fs->impl->root, EFI_FILE_MODE_READ | (fs->read_only ? 0 : EFI_FILE_MODE_WRITE));
    fs->opened_paths.push_back(u"\\");
    *root = &h->w.proto;
    return EFI_SUCCESS;
}

} // namespace

// Defined after the file functions because it names them. The last four entries, the Ex calls, are
// null; the revision given here is the one without them.
EFI_FILE_PROTOCOL FileSystem::Impl::file_proto() {
    return EFI_FILE_PROTOCOL{0x00010000,      file_open,        file_close,    file_delete,   file_read,
                             file_write,      file_get_position, file_set_position, file_get_info, file_set_info,
                             file_flush,      nullptr,          nullptr,       nullptr,       nullptr};
}

// The wrapper keeps a raw pointer to this object, so the object must stay at its address for as
// long as the firmware can call the protocol.
FileSystem::FileSystem(Firmware &fw) : impl(std::make_unique<Impl>(fw)) {
    impl->w.proto = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL{0x00010000, fs_open_volume};
    impl->w.fs = this;
}

// Defined here because the unique_ptr to Impl can be destroyed just where Impl is a complete type.
FileSystem::~FileSystem() = default;

// Creates the file and its parent folders, or replaces the content and attributes of an existing
// file. Aborts if the path names a folder. It edits the tree directly, so read_only does not
// matter.
void FileSystem::add_file(std::u16string_view path, std::vector<uint8_t> content, uint64_t attributes) {
    Node *n = impl->make(path, false);
    if (n->dir)
        die("FileSystem::add_file: path is a folder");
    n->data = std::move(content);
    n->attributes = attributes;
}

void FileSystem::add_file(std::u16string_view path, std::string_view content, uint64_t attributes) {
    add_file(path, std::vector<uint8_t>(content.begin(), content.end()), attributes);
}

void FileSystem::add_dir(std::u16string_view path, uint64_t attributes) {
    Node *n = impl->make(path, true);
    if (!n->dir)
        die("FileSystem::add_dir: path is a file");
    n->attributes = attributes;
}

void FileSystem::make_endless(std::u16string_view path) {
    Node *n = impl->lookup(path);
    if (!n || !n->dir)
        die("FileSystem::make_endless: no such folder");
    // Takes effect once the listing has at least one entry; file_read still ends the listing of a
    // folder with none.
    n->endless = true;
}

// Takes a file or a whole folder with its contents away behind the callers' backs, regardless of
// read_only and open modes. Handles already open on it keep working on the detached node. Returns
// false for the root or a missing path.
bool FileSystem::remove(std::u16string_view path) {
    Node *n = impl->lookup(path);
    if (!n || n == &impl->root)
        return false;
    auto &sib = n->parent->children;
    for (auto it = sib.begin(); it != sib.end(); ++it)
        if (it->get() == n) {
            impl->graveyard.push_back(std::move(*it));
            sib.erase(it);
            return true;
        }
    return false;
}

bool FileSystem::exists(std::u16string_view path) const { return impl->lookup(path) != nullptr; }

// Returns a copy, so later writes do not change it. A missing path or a folder gives nullopt,
// which keeps them apart from an empty file.
std::optional<std::vector<uint8_t>> FileSystem::file(std::u16string_view path) const {
    Node *n = impl->lookup(path);
    if (!n || n->dir)
        return std::nullopt;
    return n->data;
}

EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem::protocol() { return &impl->w.proto; }

EFI_HANDLE FileSystem::install(EFI_HANDLE handle, const DevicePath *path) {
    return install_on(impl->fw, handle, path, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, protocol());
}

// A handle stops counting once file_close or file_delete has marked it closed.
size_t FileSystem::open_handles() const {
    size_t n = 0;
    for (auto &h : impl->handles)
        n += !h->closed;
    return n;
}

// Includes closed handles and root handles from fs_open_volume, since none of them leave the
// vector.
size_t FileSystem::opened_total() const { return impl->handles.size(); }

// One line per open handle, in order of opening. An empty string means that nothing was left open.
std::string FileSystem::open_report() const {
    std::string s;
    for (auto &h : impl->handles)
        if (!h->closed)
            s += "still open: " + utf8(h->path) + "\n";
    return s;
}

// ================================================================== block I/O
struct BlockIoFns {
    // Gets from the protocol pointer to the fake behind it; this relies on proto being at the
    // start of Wrap. The other self functions below work the same way.
    static BlockIo *self(EFI_BLOCK_IO_PROTOCOL *p) { return p ? reinterpret_cast<BlockIo::Wrap *>(p)->self : nullptr; }

    // Tests shared by read and write. Their order decides which status a request with several
    // problems gets: a stale media id is reported before missing media, and both before bad
    // arguments.
    static EFI_STATUS check(BlockIo *b, uint32_t media_id, EFI_LBA lba, UINTN size, const void *buf) {
        const EFI_BLOCK_IO_MEDIA &m = b->media;
        if (media_id != m.MediaId)
            return EFI_MEDIA_CHANGED;
        if (!m.MediaPresent)
            return EFI_NO_MEDIA;
        if (!buf)
            return EFI_INVALID_PARAMETER;
        // An empty request succeeds without looking at lba or alignment. Both callers then return
        // before touching the image or their access logs.
        if (size == 0)
            return EFI_SUCCESS;
        // The test for a zero block size has to come first, or the modulo would divide by zero.
        if (m.BlockSize == 0 || size % m.BlockSize)
            return EFI_BAD_BUFFER_SIZE;
        uint64_t blocks = size / m.BlockSize;
        // Written with subtractions so that a huge lba cannot overflow a sum. With LastBlock 9 and
        // lba 8, 2 blocks pass (1 > 1 is false) and 3 fail (2 > 1). The lba test guards the
        // subtraction, and size is nonzero here, so blocks is at least 1.
        if (lba > m.LastBlock || blocks - 1 > m.LastBlock - lba)
            return EFI_INVALID_PARAMETER;
        // An IoAlign of 0 or 1 means that any buffer address will do.
        if (m.IoAlign > 1 && ((uintptr_t)buf % m.IoAlign))
            return EFI_INVALID_PARAMETER;
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI reset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN) {
        BlockIo *b = self(This);
        if (!b)
            return EFI_INVALID_PARAMETER;
        INJECT(b->fw_, Call::BlockReset)
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI read(EFI_BLOCK_IO_PROTOCOL *This, uint32_t media_id, EFI_LBA lba, UINTN size, void *buf) {
        BlockIo *b = self(This);
        if (!b)
            return EFI_INVALID_PARAMETER;
        INJECT(b->fw_, Call::BlockReadBlocks, 0, size, lba)
        EFI_STATUS s = check(b, media_id, lba, size, buf);
        if (s != EFI_SUCCESS || size == 0)
            return s;
        uint64_t off = lba * b->media.BlockSize;
        uint8_t *d = (uint8_t *)buf;
        // The media may claim more than the image holds, and the rest reads as zeros. With 700
        // bytes and 512-byte blocks, reading block 1 finds 188 bytes at offset 512 and zeroes the
        // other 324.
        uint64_t have = off < b->image_.size() ? std::min<uint64_t>(size, b->image_.size() - off) : 0;
        if (have)
            memcpy(d, b->image_.data() + off, have);
        if (have < size)
            memset(d + have, 0, size - have);
        // Reached by successful, nonempty reads alone, so failed or injected calls leave no trace
        // in the log.
        b->reads.push_back(BlockIo::Access{lba, size});
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI write(EFI_BLOCK_IO_PROTOCOL *This, uint32_t media_id, EFI_LBA lba, UINTN size, const void *buf) {
        BlockIo *b = self(This);
        if (!b)
            return EFI_INVALID_PARAMETER;
        INJECT(b->fw_, Call::BlockWriteBlocks, 0, size, lba)
        if (media_id == b->media.MediaId && b->media.MediaPresent && b->media.ReadOnly)
            return EFI_WRITE_PROTECTED;
        EFI_STATUS s = check(b, media_id, lba, size, buf);
        if (s != EFI_SUCCESS || size == 0)
            return s;
        uint64_t off = lba * b->media.BlockSize;
        // The image grows on demand up to what the media geometry admits, with zeros between its
        // old end and the written blocks.
        if (b->image_.size() < off + size)
            b->image_.resize(off + size, 0);
        memcpy(b->image_.data() + off, buf, size);
        b->writes.push_back(BlockIo::Access{lba, size});
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI flush(EFI_BLOCK_IO_PROTOCOL *This) {
        BlockIo *b = self(This);
        if (!b)
            return EFI_INVALID_PARAMETER;
        INJECT(b->fw_, Call::BlockFlushBlocks)
        return b->media.MediaPresent ? EFI_SUCCESS : EFI_NO_MEDIA;
    }
};

// The image is moved into image_, so the size below has to come from image_ and not from the
// parameter.
BlockIo::BlockIo(Firmware &fw, std::vector<uint8_t> image, uint32_t block_size) : fw_(fw), image_(std::move(image)) {
    media.MediaId = 1;
    media.MediaPresent = 1;
    media.BlockSize = block_size;
    media.IoAlign = 1;
    // Rounds up, so a partial last block counts: 700 bytes with 512-byte blocks give 2 blocks and
    // LastBlock 1. A zero block size gives 0 blocks instead of a division by zero.
    uint64_t blocks = block_size ? (image_.size() + block_size - 1) / block_size : 0;
    // LastBlock is an index and cannot express "no blocks": an empty image still has block 0,
    // which reads as zeros.
    media.LastBlock = blocks ? blocks - 1 : 0;
    media.LogicalBlocksPerPhysicalBlock = 1;
    // The protocol points at the media member, so a test's later changes to media show up for
    // callers at once. It also means this object must not move while installed.
    w_.proto = EFI_BLOCK_IO_PROTOCOL{revision, &media, BlockIoFns::reset, BlockIoFns::read, BlockIoFns::write,
                                     BlockIoFns::flush};
    w_.self = this;
}

EFI_HANDLE BlockIo::install(EFI_HANDLE handle, const DevicePath *path) {
    // Copied again so that a revision set after construction is the one published.
    w_.proto.Revision = revision;
    return install_on(fw_, handle, path, EFI_BLOCK_IO_PROTOCOL_GUID, protocol());
}

// ================================================================== LoadFile2
struct LoadFile2Fns {
    // Serves the usual two calls: one with a null buffer to learn the size, then one with a buffer
    // to get the data.
    static EFI_STATUS EFIAPI load(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN policy, UINTN *size,
                                  void *buf) {
        if (!This)
            return EFI_INVALID_PARAMETER;
        LoadFile2Server *s = reinterpret_cast<LoadFile2Server::Wrap *>(This)->self;
        INJECT(s->fw_, Call::LoadFile2, 0, size ? *size : 0)
        s->calls++;
        if (!size || !path)
            return EFI_INVALID_PARAMETER;
        // UEFI requires BootPolicy to be false for LoadFile2.
        if (policy)
            return EFI_UNSUPPORTED;
        // For 100 bytes of data, size 0 with a null buffer gets "too small" and 100, as does size
        // 50 with a buffer. Size 100 with a null buffer is an invalid parameter. Empty data with a
        // null buffer succeeds with size 0, as there is nothing to fetch.
        if (!buf || *size < s->data.size()) {
            if (s->data.empty() && !buf) {
                *size = 0;
                return EFI_SUCCESS;
            }
            if (*size >= s->data.size() && !buf)
                return EFI_INVALID_PARAMETER;
            *size = s->data.size();
            return EFI_BUFFER_TOO_SMALL;
        }
        if (!s->data.empty())
            memcpy(buf, s->data.data(), s->data.size());
        *size = s->data.size();
        return EFI_SUCCESS;
    }
};

LoadFile2Server::LoadFile2Server(Firmware &fw, std::vector<uint8_t> d) : data(std::move(d)), fw_(fw) {
    w_.proto.LoadFile = LoadFile2Fns::load;
    w_.self = this;
}

EFI_HANDLE LoadFile2Server::install(const DevicePath &path) {
    return install_on(fw_, nullptr, &path, EFI_LOAD_FILE2_PROTOCOL_GUID, protocol());
}

// Plays the caller's side of the protocol: asks for the size, allocates, then loads. size_status
// keeps the answer to the first call, so a test can check both steps.
LoadFile2Result load_file2(EFI_LOAD_FILE2_PROTOCOL *lf, EFI_DEVICE_PATH_PROTOCOL *file_path) {
    LoadFile2Result r;
    DevicePath end;
    EFI_DEVICE_PATH_PROTOCOL *fp = file_path ? file_path : end.get();
    UINTN size = 0;
    r.size_status = lf->LoadFile(lf, fp, 0, &size, nullptr);
    // An empty file is complete after the first call; r.data stays empty.
    if (r.size_status == EFI_SUCCESS && size == 0) {
        r.status = EFI_SUCCESS;
        return r;
    }
    if (r.size_status != EFI_BUFFER_TOO_SMALL) {
        // Success with a nonzero size but no buffer to put data in breaks the protocol, so it
        // becomes an error. Other failures are passed on.
        r.status = r.size_status == EFI_SUCCESS ? EFI_PROTOCOL_ERROR : r.size_status;
        return r;
    }
    std::vector<uint8_t> buf(size);
    // A separate variable, so that size still holds the allocation when the reported length is
    // compared with it.
    UINTN got = size;
    r.status = lf->LoadFile(lf, fp, 0, &got, buf.data());
    if (r.status == EFI_SUCCESS) {
        // More bytes reported than the buffer holds is treated as a protocol error. A smaller
        // length is accepted and the buffer trimmed to it.
        if (got > size)
            r.status = EFI_PROTOCOL_ERROR;
        else
            buf.resize(got);
        r.data = std::move(buf);
    }
    return r;
}

LoadFile2Result load_file2(Firmware &fw, const DevicePath &path) {
    LoadFile2Result r;
    // LocateDevicePath moves the pointer it is given along the path, so rest walks through a local
    // copy, which must live until the load is done.
    DevicePath copy = path;
    EFI_DEVICE_PATH_PROTOCOL *rest = copy.get();
    EFI_HANDLE h = nullptr;
    r.status = fw.bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &rest, &h);
    if (r.status != EFI_SUCCESS)
        return r;
    // LocateDevicePath also accepts a handle whose path is just a prefix. Anything left before the
    // end node means there was no exact match.
    if (rest->Type != END_DEVICE_PATH_TYPE) {
        r.status = EFI_NOT_FOUND;
        return r;
    }
    void *lf = nullptr;
    r.status = fw.bs->HandleProtocol(h, &EFI_LOAD_FILE2_PROTOCOL_GUID, &lf);
    if (r.status != EFI_SUCCESS)
        return r;
    return load_file2((EFI_LOAD_FILE2_PROTOCOL *)lf, rest);
}

// ================================================================== TCG2
namespace {
// Reads a TCG2/CC event record (both have the same packed layout).
struct EventView {
    uint32_t size, header_size, index, type;
    uint16_t version;
    // Points into the caller's record, so a view must not outlive the call; measured_event copies
    // the bytes.
    const uint8_t *event;
    size_t event_size;
};
// Copies fields with memcpy because the packed offsets 10 and 14 are not aligned for 32-bit
// values. Returns false on a wrong header size, a total too short for the header, or a version
// other than 1.
bool parse_event(const void *p, EventView *v) {
    const uint8_t *b = (const uint8_t *)p;
    memcpy(&v->size, b, 4);
    memcpy(&v->header_size, b + 4, 4);
    // The total counts its own 4 bytes and the header, so this bound keeps event_size from
    // wrapping. With a 14-byte header and size 21, the event starts at offset 18 and has 21 - 4 -
    // 14 = 3 bytes.
    if (v->header_size != sizeof(EFI_TCG2_EVENT_HEADER) || v->size < v->header_size + 4)
        return false;
    memcpy(&v->version, b + 8, 2);
    memcpy(&v->index, b + 10, 4);
    memcpy(&v->type, b + 14, 4);
    v->event = b + 4 + v->header_size;
    v->event_size = v->size - 4 - v->header_size;
    return v->version == 1;
}
void put8(void *p, size_t off, uint8_t v) { ((uint8_t *)p)[off] = v; }
// memcpy lets these helpers write at any offset without assuming an aligned structure.
void put16(void *p, size_t off, uint16_t v) { memcpy((uint8_t *)p + off, &v, 2); }
void put32(void *p, size_t off, uint32_t v) { memcpy((uint8_t *)p + off, &v, 4); }

// What HashLogExtendEvent records for the event v over len bytes at data: their digest with md,
// logged unless the call asks to extend only. The caller extends its register with the digest.
MeasuredEvent measured_event(const EventView &v, uint64_t flags, EFI_PHYSICAL_ADDRESS data, uint64_t len,
                             const EVP_MD *md) {
    MeasuredEvent m;
    m.index = v.index;
    m.type = v.type;
    m.flags = flags;
    // Both the event and the measured data are copied, since the caller may free or reuse its
    // buffers after the call.
    m.event.assign(v.event, v.event + v.event_size);
    if (len)
        m.data.assign((const uint8_t *)(uintptr_t)data, (const uint8_t *)(uintptr_t)data + len);
    // Hashes the data range alone; the event bytes are recorded but do not enter the digest.
    m.digest = digest(md, m.data.data(), m.data.size());
    m.logged = !(flags & EFI_TCG2_EXTEND_ONLY);
    return m;
}

// GetEventLog's answer: the fake keeps no log in memory.
EFI_STATUS no_event_log(EFI_PHYSICAL_ADDRESS *loc, EFI_PHYSICAL_ADDRESS *last, BOOLEAN *truncated) {
    if (loc)
        *loc = 0;
    if (last)
        *last = 0;
    if (truncated)
        *truncated = 0;
    return EFI_SUCCESS;
}
} // namespace

struct Tcg2Fns {
    static Tcg2 *self(EFI_TCG2_PROTOCOL *p) { return p ? reinterpret_cast<Tcg2::Wrap *>(p)->self : nullptr; }

    static EFI_STATUS EFIAPI get_capability(EFI_TCG2_PROTOCOL *This, EFI_TCG2_BOOT_SERVICE_CAPABILITY *cap) {
        Tcg2 *t = self(This);
        if (!t || !cap)
            return EFI_INVALID_PARAMETER;
        INJECT(t->fw_, Call::Tcg2GetCapability)
        uint8_t given = *(uint8_t *)cap;
        // The older structure is 11 bytes long and has the TPM-present flag at offset 10, where
        // the newer one has it at 16.
        if (t->legacy_v10) {
            if (given < 11) {
                put8(cap, 0, 11);
                return EFI_BUFFER_TOO_SMALL;
            }
            memset(cap, 0, 11);
            put8(cap, 0, 11);
            put8(cap, 1, 1);
            put8(cap, 3, 1);
            put8(cap, 10, t->present);
            return EFI_SUCCESS;
        }
        if (given < 36) {
            // A short buffer gets just the needed size in its first byte; the rest is left alone
            // so nothing is written past its end.
            put8(cap, 0, 36);
            return EFI_BUFFER_TOO_SMALL;
        }
        // Clears the fixed 36 bytes even if the caller offered more. The size byte is wiped too
        // and so is set again next.
        memset(cap, 0, 36);
        put8(cap, 0, 36);
        // Major and minor of the structure version, then of the protocol version: 1.1 for both.
        // The legacy answer leaves the minors at 0.
        put8(cap, 1, 1);
        put8(cap, 2, 1);
        put8(cap, 3, 1);
        put8(cap, 4, 1);
        put32(cap, 8, 0x2);                                  // HashAlgorithmBitmap: SHA-256
        put32(cap, 12, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);     // SupportedEventLogs
        put8(cap, 16, t->present);                           // TPMPresentFlag
        put16(cap, 18, 4096);                                // MaxCommandSize
        put16(cap, 20, 4096);                                // MaxResponseSize
        put32(cap, 24, 0);                                   // ManufacturerID
        put32(cap, 28, 1);                                   // NumberOfPCRBanks
        put32(cap, 32, t->active_banks);                     // ActivePcrBanks
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI get_event_log(EFI_TCG2_PROTOCOL *This, uint32_t format, EFI_PHYSICAL_ADDRESS *loc,
                                           EFI_PHYSICAL_ADDRESS *last, BOOLEAN *truncated) {
        Tcg2 *t = self(This);
        if (!t)
            return EFI_INVALID_PARAMETER;
        INJECT(t->fw_, Call::Tcg2GetEventLog)
        if (format != EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 && format != EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2)
            return EFI_INVALID_PARAMETER;
        return no_event_log(loc, last, truncated);
    }

    // Bad arguments are reported before an absent TPM, so a malformed event gives the same status
    // with or without one.
    static EFI_STATUS EFIAPI hash_log_extend(EFI_TCG2_PROTOCOL *This, uint64_t flags, EFI_PHYSICAL_ADDRESS data, uint64_t len,
                                             EFI_TCG2_EVENT *ev) {
        Tcg2 *t = self(This);
        if (!t)
            return EFI_INVALID_PARAMETER;
        INJECT(t->fw_, Call::Tcg2HashLogExtendEvent, 0, len, data)
        if (!ev || (!data && len))
            return EFI_INVALID_PARAMETER;
        EventView v;
        // A TPM has PCRs 0 to 23; the bound also keeps the index into pcrs in range.
        if (!parse_event(ev, &v) || v.index > 23)
            return EFI_INVALID_PARAMETER;
        if (!t->present)
            return EFI_DEVICE_ERROR;
        MeasuredEvent m = measured_event(v, flags, data, len, EVP_sha256());
        // The register has to be extended before m is moved into the event list, as the digest
        // goes with it.
        extend(t->pcrs[v.index], m.digest, EVP_sha256());
        t->events.push_back(std::move(m));
        return EFI_SUCCESS;
    }

    // Refuses without consulting the injector, as do set_active_banks and get_result.
    static EFI_STATUS EFIAPI submit_command(EFI_TCG2_PROTOCOL *, uint32_t, uint8_t *, uint32_t, uint8_t *) {
        return EFI_UNSUPPORTED;
    }
    static EFI_STATUS EFIAPI get_active_banks(EFI_TCG2_PROTOCOL *This, uint32_t *banks) {
        Tcg2 *t = self(This);
        if (!t || !banks)
            return EFI_INVALID_PARAMETER;
        INJECT(t->fw_, Call::Tcg2GetActivePcrBanks)
        *banks = t->active_banks;
        return EFI_SUCCESS;
    }
    static EFI_STATUS EFIAPI set_active_banks(EFI_TCG2_PROTOCOL *, uint32_t) { return EFI_UNSUPPORTED; }
    static EFI_STATUS EFIAPI get_result(EFI_TCG2_PROTOCOL *, uint32_t *, uint32_t *) { return EFI_UNSUPPORTED; }
};

Tcg2::Tcg2(Firmware &fw) : fw_(fw) {
    w_.proto = EFI_TCG2_PROTOCOL{Tcg2Fns::get_capability, Tcg2Fns::get_event_log, Tcg2Fns::hash_log_extend,
                                 Tcg2Fns::submit_command, Tcg2Fns::get_active_banks, Tcg2Fns::set_active_banks,
                                 Tcg2Fns::get_result};
    w_.self = this;
}

EFI_HANDLE Tcg2::install(EFI_HANDLE handle) { return install_on(fw_, handle, nullptr, EFI_TCG2_PROTOCOL_GUID, protocol()); }

// Computes the PCR value that a list of digests leads to, starting from zeros and using the same
// extend as the fake TPM. The order of the digests matters; an empty list gives 32 zero bytes.
std::array<uint8_t, 32> Tcg2::replay(const std::vector<std::vector<uint8_t>> &digests) {
    std::array<uint8_t, 32> r{};
    for (auto &d : digests)
        extend(r, d, EVP_sha256());
    return r;
}

// ================================================================== CC measurement
struct CcFns {
    static CcMeasurement *self(EFI_CC_MEASUREMENT_PROTOCOL *p) {
        return p ? reinterpret_cast<CcMeasurement::Wrap *>(p)->self : nullptr;
    }

    static EFI_STATUS EFIAPI get_capability(EFI_CC_MEASUREMENT_PROTOCOL *This, EFI_CC_BOOT_SERVICE_CAPABILITY *cap) {
        CcMeasurement *c = self(This);
        if (!c || !cap)
            return EFI_INVALID_PARAMETER;
        INJECT(c->fw_, Call::CcGetCapability)
        if (*(uint8_t *)cap < 20) {
            put8(cap, 0, 20);
            return EFI_BUFFER_TOO_SMALL;
        }
        // Byte 0 is cleared with the rest and then set to the size again; offsets not written
        // below stay zero.
        memset(cap, 0, 20);
        put8(cap, 0, 20);
        put8(cap, 1, 1);
        put8(cap, 2, 0);
        put8(cap, 3, 1);
        put8(cap, 4, 0);
        put32(cap, 8, 0x4);   // SHA-384
        put32(cap, 12, c->event_log_formats);
        put8(cap, 16, c->cc_type);
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI get_event_log(EFI_CC_MEASUREMENT_PROTOCOL *This, uint32_t format, EFI_PHYSICAL_ADDRESS *loc,
                                           EFI_PHYSICAL_ADDRESS *last, BOOLEAN *truncated) {
        CcMeasurement *c = self(This);
        if (!c)
            return EFI_INVALID_PARAMETER;
        INJECT(c->fw_, Call::CcGetEventLog)
        if (format != EFI_TCG2_EVENT_LOG_FORMAT_TCG_2)
            return EFI_INVALID_PARAMETER;
        return no_event_log(loc, last, truncated);
    }

    static EFI_STATUS EFIAPI hash_log_extend(EFI_CC_MEASUREMENT_PROTOCOL *This, uint64_t flags, EFI_PHYSICAL_ADDRESS data,
                                             uint64_t len, EFI_CC_EVENT *ev) {
        CcMeasurement *c = self(This);
        if (!c)
            return EFI_INVALID_PARAMETER;
        INJECT(c->fw_, Call::CcHashLogExtendEvent, 0, len, data)
        if (!ev || (!data && len))
            return EFI_INVALID_PARAMETER;
        EventView v;
        // MR index 0 is the build-time register: it cannot be extended.
        if (!parse_event(ev, &v) || v.index == 0 || v.index >= c->mrs.size())
            return EFI_INVALID_PARAMETER;
        MeasuredEvent m = measured_event(v, flags, data, len, EVP_sha384());
        // Same order as in the TCG2 fake: extend with m's digest first, then give m away.
        extend(c->mrs[v.index], m.digest, EVP_sha384());
        c->events.push_back(std::move(m));
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI map_pcr(EFI_CC_MEASUREMENT_PROTOCOL *This, uint32_t pcr, uint32_t *mr) {
        CcMeasurement *c = self(This);
        if (!c || !mr)
            return EFI_INVALID_PARAMETER;
        INJECT(c->fw_, Call::CcMapPcrToMrIndex, 0, pcr)
        return c->map_pcr(pcr, mr);
    }
};

CcMeasurement::CcMeasurement(Firmware &fw) : fw_(fw) {
    // Default mapping: PCR 0 to 0, PCRs 1 and 7 to 1, PCRs 2 to 6 to 2, PCRs 8 to 15 to 3. PCR 9,
    // for instance, gives 3, and PCR 16 is refused. Index 0 can be returned here, yet
    // hash_log_extend does not accept it.
    map_pcr = [](uint32_t pcr, uint32_t *mr) -> EFI_STATUS {
        if (pcr == 0)
            *mr = 0;
        else if (pcr == 1 || pcr == 7)
            *mr = 1;
        else if (pcr >= 2 && pcr <= 6)
            *mr = 2;
        else if (pcr >= 8 && pcr <= 15)
            *mr = 3;
        else
            return EFI_INVALID_PARAMETER;
        return EFI_SUCCESS;
    };
    w_.proto = EFI_CC_MEASUREMENT_PROTOCOL{CcFns::get_capability, CcFns::get_event_log, CcFns::hash_log_extend,
                                           CcFns::map_pcr};
    w_.self = this;
}

EFI_HANDLE CcMeasurement::install(EFI_HANDLE handle) {
    return install_on(fw_, handle, nullptr, EFI_CC_MEASUREMENT_PROTOCOL_GUID, protocol());
}

// ================================================================== RNG
struct RngFns {
    static Rng *self(EFI_RNG_PROTOCOL *p) { return p ? reinterpret_cast<Rng::Wrap *>(p)->self : nullptr; }

    static EFI_STATUS EFIAPI get_info(EFI_RNG_PROTOCOL *This, UINTN *size, EFI_GUID *list) {
        Rng *r = self(This);
        if (!r || !size)
            return EFI_INVALID_PARAMETER;
        INJECT(r->fw_, Call::RngGetInfo, 0, *size)
        UINTN need = r->algorithms.size() * sizeof(EFI_GUID);
        // Tested before list, so a caller can pass a null list with size 0 to learn how many bytes
        // it needs.
        if (*size < need) {
            *size = need;
            return EFI_BUFFER_TOO_SMALL;
        }
        if (!list)
            return EFI_INVALID_PARAMETER;
        if (need)
            memcpy(list, r->algorithms.data(), need);
        *size = need;
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI get_rng(EFI_RNG_PROTOCOL *This, const EFI_GUID *alg, UINTN len, uint8_t *out) {
        Rng *r = self(This);
        if (!r)
            return EFI_INVALID_PARAMETER;
        INJECT(r->fw_, Call::RngGetRNG, 0, len, 0, 0, alg)
        if (!out || len == 0)
            return EFI_INVALID_PARAMETER;
        if (r->algorithms.empty())
            return EFI_UNSUPPORTED;
        // A null algorithm asks for the default and skips the search. The choice affects
        // acceptance alone: the bytes come from the same stream whichever algorithm is named.
        if (alg) {
            bool ok = false;
            for (auto &a : r->algorithms)
                ok |= efi_guid_equal(&a, alg);
            if (!ok)
                return EFI_UNSUPPORTED;
        }
        auto bytes = r->take(len);
        memcpy(out, bytes.data(), len);
        // Logs the length of successful requests, in order.
        r->requests.push_back(len);
        return EFI_SUCCESS;
    }
};

Rng::Rng(Firmware &fw, uint64_t seed) : fw_(fw), seed_(seed) {
    algorithms = {EFI_RNG_ALGORITHM_RAW_GUID};
    w_.proto = EFI_RNG_PROTOCOL{RngFns::get_info, RngFns::get_rng};
    w_.self = this;
}

EFI_HANDLE Rng::install(EFI_HANDLE handle) { return install_on(fw_, handle, nullptr, EFI_RNG_PROTOCOL_GUID, protocol()); }

// Previews what take(n) will return without consuming it, by working on copies of the pending
// bytes and the counter. The blocks must be built exactly as in take. With 5 bytes pending and n =
// 40 it adds two 32-byte digests, giving 69, and trims to 40.
std::vector<uint8_t> Rng::next(size_t n) {
    std::vector<uint8_t> pend = pending_;
    uint64_t ctr = counter_;
    while (pend.size() < n) {
        uint8_t in[16];
        memcpy(in, &seed_, 8);
        memcpy(in + 8, &ctr, 8);
        ctr++;
        auto d = digest(EVP_sha256(), in, sizeof in);
        pend.insert(pend.end(), d.begin(), d.end());
    }
    pend.resize(n);
    return pend;
}

// Bytes come from SHA-256 over the seed and a counter, so the same seed repeats the same stream.
// Unused bytes stay pending: take(20) makes one 32-byte block and keeps 12, and take(12) then
// needs no new block. The stream therefore does not depend on how requests are split.
std::vector<uint8_t> Rng::take(size_t n) {
    while (pending_.size() < n) {
        uint8_t in[16];
        memcpy(in, &seed_, 8);
        memcpy(in + 8, &counter_, 8);
        counter_++;
        auto d = digest(EVP_sha256(), in, sizeof in);
        pending_.insert(pending_.end(), d.begin(), d.end());
    }
    std::vector<uint8_t> out(pending_.begin(), pending_.begin() + (ptrdiff_t)n);
    pending_.erase(pending_.begin(), pending_.begin() + (ptrdiff_t)n);
    // Keeps everything handed out, in order, so a test can compare it with what the code under
    // test used.
    produced.insert(produced.end(), out.begin(), out.end());
    return out;
}

// ================================================================== GOP
struct GopFns {
    static Gop *self(EFI_GRAPHICS_OUTPUT_PROTOCOL *p) { return p ? reinterpret_cast<Gop::Wrap *>(p)->self : nullptr; }

    static EFI_STATUS EFIAPI query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, uint32_t mode, UINTN *size,
                                        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
        Gop *g = self(This);
        if (!g)
            return EFI_INVALID_PARAMETER;
        INJECT(g->fw_, Call::GopQueryMode, 0, mode)
        if (!size || !info || mode >= g->mode.MaxMode)
            return EFI_INVALID_PARAMETER;
        // UEFI has the caller free this structure, so it must be a fresh pool allocation and not a
        // pointer to the fake's own info.
        auto *p = (EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *)g->fw_.pool_alloc(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION));
        *p = g->info;
        *info = p;
        *size = sizeof *p;
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, uint32_t mode) {
        Gop *g = self(This);
        if (!g)
            return EFI_INVALID_PARAMETER;
        INJECT(g->fw_, Call::GopSetMode, 0, mode)
        if (mode >= g->mode.MaxMode)
            return EFI_UNSUPPORTED;
        g->mode.Mode = mode;
        // Setting a mode clears the screen, even when the mode number does not change. The
        // resolution in info is left as it is.
        std::fill(g->framebuffer.begin(), g->framebuffer.end(), 0);
        g->set_modes.push_back(mode);
        return EFI_SUCCESS;
    }

    // Copies or fills a w by h rectangle. Framebuffer rows are counted in pixels (stride), buffer
    // rows in bytes (delta), so the two are addressed differently below.
    static EFI_STATUS EFIAPI blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buf,
                                 EFI_GRAPHICS_OUTPUT_BLT_OPERATION op, UINTN sx, UINTN sy, UINTN dx, UINTN dy, UINTN w,
                                 UINTN h, UINTN delta) {
        Gop *g = self(This);
        if (!g)
            return EFI_INVALID_PARAMETER;
        INJECT(g->fw_, Call::GopBlt, 0, w * h, op)
        if (op >= EfiGraphicsOutputBltOperationMax || w == 0 || h == 0)
            return EFI_INVALID_PARAMETER;
        uint64_t W = g->info.HorizontalResolution, H = g->info.VerticalResolution, stride = g->info.PixelsPerScanLine;
        // Subtracts instead of adding so that large values cannot wrap. With W = 800, x = 790 and
        // w = 20, the test 20 <= 10 fails. Checking x <= W first keeps W - x from going below
        // zero.
        auto in_screen = [&](UINTN x, UINTN y) { return x <= W && y <= H && w <= W - x && h <= H - y; };
        // A delta of 0 means the buffer is exactly w pixels wide. A caller addressing part of a
        // wider buffer has to pass that buffer's row length in bytes.
        if (!delta)
            delta = w * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);
        uint32_t *fb = g->framebuffer.data();
        auto bpix = [&](UINTN x, UINTN y) -> uint32_t * {
            return (uint32_t *)((uint8_t *)buf + y * delta + x * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL));
        };
        switch (op) {
        case EfiBltVideoFill: {
            if (!buf || !in_screen(dx, dy))
                return EFI_INVALID_PARAMETER;
            // A fill reads a single pixel from buf, whatever the size of the rectangle.
            uint32_t px;
            memcpy(&px, buf, 4);
            for (UINTN y = 0; y < h; y++)
                std::fill_n(fb + (dy + y) * stride + dx, w, px);
            break;
        }
        case EfiBltVideoToBltBuffer:
            if (!buf || !in_screen(sx, sy))
                return EFI_INVALID_PARAMETER;
            for (UINTN y = 0; y < h; y++)
                memcpy(bpix(dx, dy + y), fb + (sy + y) * stride + sx, w * 4);
            break;
        case EfiBltBufferToVideo:
            if (!buf || !in_screen(dx, dy))
                return EFI_INVALID_PARAMETER;
            for (UINTN y = 0; y < h; y++)
                memcpy(fb + (dy + y) * stride + dx, bpix(sx, sy + y), w * 4);
            break;
        case EfiBltVideoToVideo: {
            if (!in_screen(sx, sy) || !in_screen(dx, dy))
                return EFI_INVALID_PARAMETER;
            // Goes through a temporary copy because source and destination may overlap; copying
            // row by row in place could overwrite rows not read yet.
            std::vector<uint32_t> tmp(w * h);
            for (UINTN y = 0; y < h; y++)
                memcpy(tmp.data() + y * w, fb + (sy + y) * stride + sx, w * 4);
            for (UINTN y = 0; y < h; y++)
                memcpy(fb + (dy + y) * stride + dx, tmp.data() + y * w, w * 4);
            break;
        }
        default:
            return EFI_INVALID_PARAMETER;
        }
        // Rejected operations return earlier, so this counts completed ones.
        g->blts++;
        return EFI_SUCCESS;
    }
};

Gop::Gop(Firmware &fw, uint32_t width, uint32_t height, EFI_GRAPHICS_PIXEL_FORMAT format) : fw_(fw) {
    // The cast widens the product before it could overflow 32 bits. Each element is one pixel.
    framebuffer.assign((size_t)width * height, 0);
    info.Version = 0;
    info.HorizontalResolution = width;
    info.VerticalResolution = height;
    info.PixelFormat = format;
    info.PixelsPerScanLine = width;
    mode.MaxMode = 1;
    mode.Mode = 0;
    mode.Info = &info;
    mode.SizeOfInfo = sizeof info;
    // The address of the vector's storage: resizing framebuffer later would leave this pointing at
    // freed memory unless it is set again.
    mode.FrameBufferBase = (EFI_PHYSICAL_ADDRESS)(uintptr_t)framebuffer.data();
    mode.FrameBufferSize = framebuffer.size() * 4;
    w_.proto = EFI_GRAPHICS_OUTPUT_PROTOCOL{GopFns::query_mode, GopFns::set_mode, GopFns::blt, &mode};
    w_.self = this;
}

EFI_HANDLE Gop::install(EFI_HANDLE handle) {
    return install_on(fw_, handle, nullptr, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, protocol());
}

// ================================================================== console control
struct ConsoleControlFns {
    static ConsoleControl *self(EFI_CONSOLE_CONTROL_PROTOCOL *p) {
        return p ? reinterpret_cast<ConsoleControl::Wrap *>(p)->self : nullptr;
    }
    static EFI_STATUS EFIAPI get_mode(EFI_CONSOLE_CONTROL_PROTOCOL *This, EFI_CONSOLE_CONTROL_SCREEN_MODE *mode,
                                      BOOLEAN *gop, BOOLEAN *locked) {
        ConsoleControl *c = self(This);
        if (!c)
            return EFI_INVALID_PARAMETER;
        INJECT(c->fw_, Call::ConsoleControlGetMode)
        if (!mode)
            return EFI_INVALID_PARAMETER;
        *mode = c->mode;
        // Both of these outputs are optional; mode is not.
        if (gop)
            *gop = c->gop_exists;
        if (locked)
            *locked = c->stdin_locked;
        return EFI_SUCCESS;
    }
    static EFI_STATUS EFIAPI set_mode(EFI_CONSOLE_CONTROL_PROTOCOL *This, EFI_CONSOLE_CONTROL_SCREEN_MODE mode) {
        ConsoleControl *c = self(This);
        if (!c)
            return EFI_INVALID_PARAMETER;
        INJECT(c->fw_, Call::ConsoleControlSetMode, 0, mode)
        if (mode >= EfiConsoleControlScreenMaxValue)
            return EFI_INVALID_PARAMETER;
        // Records accepted modes in call order, including a repeat of the current mode.
        c->set_calls.push_back(mode);
        c->mode = mode;
        return EFI_SUCCESS;
    }
    static EFI_STATUS EFIAPI lock_stdin(EFI_CONSOLE_CONTROL_PROTOCOL *, CHAR16 *) { return EFI_UNSUPPORTED; }
};

ConsoleControl::ConsoleControl(Firmware &fw) : fw_(fw) {
    w_.proto = EFI_CONSOLE_CONTROL_PROTOCOL{ConsoleControlFns::get_mode, ConsoleControlFns::set_mode,
                                            ConsoleControlFns::lock_stdin};
    w_.self = this;
}

EFI_HANDLE ConsoleControl::install(EFI_HANDLE handle) {
    return install_on(fw_, handle, nullptr, EFI_CONSOLE_CONTROL_PROTOCOL_GUID, protocol());
}

// ================================================================== device path to text
namespace {
// Two uppercase digits per byte without separators: 0x0A, 0xFF gives "0AFF".
std::u16string hexbytes(const uint8_t *p, size_t n) {
    static const char16_t *digits = u"0123456789ABCDEF";
    std::u16string s;
    for (size_t i = 0; i < n; i++) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}
// The first three fields are stored little-endian and printed as numbers, so leading bytes 28 73
// 2A C1 appear as C12A7328. The last eight bytes print in memory order. The copy avoids reading an
// EFI_GUID from an unaligned address.
std::u16string guid16(const uint8_t *p) {
    EFI_GUID g;
    memcpy(&g, p, 16);
    char b[48];
    snprintf(b, sizeof b, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3, g.Data4[0],
             g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return u16(b);
}
// The caller must have checked that the node length is at least 4, or pl would wrap. Each typed
// case also requires enough payload for its fields; a shorter node drops to the generic form at
// the end.
std::u16string node_text(const EFI_DEVICE_PATH_PROTOCOL *n) {
    uint16_t len = (uint16_t)(n->Length[0] | (n->Length[1] << 8));
    const uint8_t *p = (const uint8_t *)n + 4;
    size_t pl = len - 4;
    char b[96];
    if (n->Type == MEDIA_DEVICE_PATH && n->SubType == MEDIA_FILEPATH_DP) {
        std::u16string s;
        // Ends at a null or at the end of the payload, so a name without a terminator is still
        // read within the node.
        for (size_t i = 0; i + 1 < pl; i += 2) {
            char16_t c = (char16_t)(p[i] | (p[i + 1] << 8));
            if (!c)
                break;
            s.push_back(c);
        }
        return s;
    }
    if (n->Type == MEDIA_DEVICE_PATH && n->SubType == MEDIA_HARDDRIVE_DP && pl >= 38) {
        uint32_t part;
        uint64_t start, size;
        memcpy(&part, p, 4);
        memcpy(&start, p + 4, 8);
        memcpy(&size, p + 12, 8);
        snprintf(b, sizeof b, "HD(%u,GPT,", part);
        std::u16string s = u16(b) + guid16(p + 20);
        snprintf(b, sizeof b, ",0x%llX,0x%llX)", (unsigned long long)start, (unsigned long long)size);
        return s + u16(b);
    }
    if (n->Type == MEDIA_DEVICE_PATH && n->SubType == MEDIA_VENDOR_DP && pl >= 16)
        return u"VenMedia(" + guid16(p) + (pl > 16 ? u"," + hexbytes(p + 16, pl - 16) : u"") + u")";
    if (n->Type == HARDWARE_DEVICE_PATH && n->SubType == 0x01 && pl >= 2) {
        // The payload holds the function first and the device second, while the text puts the
        // device first.
        snprintf(b, sizeof b, "Pci(0x%X,0x%X)", p[1], p[0]);
        return u16(b);
    }
    if (n->Type == ACPI_DEVICE_PATH && n->SubType == 0x01 && pl >= 8) {
        uint32_t hid, uid;
        memcpy(&hid, p, 4);
        memcpy(&uid, p + 4, 4);
        snprintf(b, sizeof b, "Acpi(0x%X,0x%X)", hid, uid);
        return u16(b);
    }
    // Generic form for other nodes: type 3, subtype 1 with payload 0A 00 prints as Path(3,1,0A00).
    snprintf(b, sizeof b, "Path(%u,%u,", n->Type, n->SubType);
    return u16(b) + hexbytes(p, pl) + u")";
}
} // namespace

// Nodes are joined with "/" and path instances with ",": nodes A and B, an instance end, then C
// give "A/B,C". The result is empty for a null path.
std::u16string DevicePathToText::render(const EFI_DEVICE_PATH_PROTOCOL *dp) {
    std::u16string s;
    size_t total = 0;
    // The size limit stops the walk on a path that has no end node.
    while (dp && total < 65536) {
        uint16_t len = (uint16_t)(dp->Length[0] | (dp->Length[1] << 8));
        // A length below the 4-byte header is malformed; a length of 0 would keep the loop on the
        // same node without end.
        if (len < 4)
            break;
        if (dp->Type == END_DEVICE_PATH_TYPE) {
            if (dp->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE)
                break;
            s += u",";
        } else {
            if (!s.empty() && s.back() != u',')
                s += u"/";
            s += node_text(dp);
        }
        total += len;
        dp = (const EFI_DEVICE_PATH_PROTOCOL *)((const uint8_t *)dp + len);
    }
    return s;
}

struct DpTextFns {
    // The text functions receive no This pointer, so the firmware comes from current(). The string
    // is placed in pool memory, which the caller has to free.
    static CHAR16 *result(const std::u16string &s) {
        Firmware *fw = current();
        if (!fw)
            die("DevicePathToText used with no Firmware alive");
        EFI_STATUS st;
        // The return type has no room for a status, so any injected one turns into a null result.
        if (fw->injected(CallContext{Call::DevicePathToText}, &st))
            return nullptr;
        size_t bytes = (s.size() + 1) * 2;
        auto *p = (CHAR16 *)fw->pool_alloc(bytes);
        memcpy(p, s.c_str(), bytes);
        return p;
    }
    static CHAR16 *EFIAPI node(const EFI_DEVICE_PATH_PROTOCOL *n, BOOLEAN, BOOLEAN) {
        if (!n)
            return nullptr;
        uint16_t len = (uint16_t)(n->Length[0] | (n->Length[1] << 8));
        if (len < 4)
            return nullptr;
        // An end node gives an empty string, not null, so null keeps meaning a bad argument or an
        // injected failure. The two flags for display form and shortcuts are ignored.
        return result(n->Type == END_DEVICE_PATH_TYPE ? std::u16string() : node_text(n));
    }
    static CHAR16 *EFIAPI path(const EFI_DEVICE_PATH_PROTOCOL *p, BOOLEAN, BOOLEAN) {
        if (!p)
            return nullptr;
        return result(DevicePathToText::render(p));
    }
};

DevicePathToText::DevicePathToText(Firmware &fw) : fw_(fw) {
    w_.proto = EFI_DEVICE_PATH_TO_TEXT_PROTOCOL{DpTextFns::node, DpTextFns::path};
    w_.self = this;
}

EFI_HANDLE DevicePathToText::install(EFI_HANDLE handle) {
    return install_on(fw_, handle, nullptr, EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, protocol());
}

// ================================================================== shell parameters
ShellParameters::ShellParameters(Firmware &fw, std::vector<std::u16string> argv) : fw_(fw), args_(std::move(argv)) {
    // Argv points into the strings held in args_, so args_ must not change afterwards. The
    // pointers are taken from the member, after the move, for the same reason.
    for (auto &a : args_)
        argv_.push_back(a.data());
    argv_.push_back(nullptr);
    // Taken after the last push_back, because growing the vector could move its storage. Argc
    // leaves out the closing null: two arguments give Argc 2 and a null Argv[2].
    proto_.Argv = argv_.data();
    proto_.Argc = args_.size();
}

EFI_HANDLE ShellParameters::install(EFI_HANDLE handle) {
    return install_on(fw_, handle, nullptr, EFI_SHELL_PARAMETERS_PROTOCOL_GUID, protocol());
}

} // namespace fake
