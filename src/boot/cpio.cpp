// "newc" cpio writer: entries, drop-in directories and one-file archives.
#include "cpio.h"

#include "efi-string.h"
#include "file-handle.h"
#include "file-util.h"
#include "log.h"
#include "measure.h"
#include "string-util-fundamental.h"
#include "util.h"

// Fixed part of every entry: the magic and thirteen 8-digit fields.
#define CPIO_HEADER_SIZE 110u
// Longest drop-in file name taken, in code units.
#define DROPIN_NAME_MAX 255u

#define CPIO_MODE_DIRECTORY 0040000u
#define CPIO_MODE_REGULAR 0100000u
#define CPIO_PREFIX_MODE 0555u

// Copied as it is: its namesize has an upper-case hex digit, unlike generated entries.
const char cpio_trailer[CPIO_TRAILER_SIZE] = "070701"   // magic
                                             "00000000" // inode
                                             "00000000" // mode
                                             "00000000" // uid
                                             "00000000" // gid
                                             "00000001" // nlink
                                             "00000000" // mtime
                                             "00000000" // filesize
                                             "00000000" // devmajor
                                             "00000000" // devminor
                                             "00000000" // rdevmajor
                                             "00000000" // rdevminor
                                             "0000000B" // namesize
                                             "00000000" // check
                                             "TRAILER!!!\0\0\0";

char *write_cpio_word(char *p, uint32_t v) {
    static const char hex[] = "0123456789abcdef";
    assert_fatal(p);

    for (int i = 7; i >= 0; i--)
        *p++ = hex[(v >> (i * 4)) & 0xf];
    return p;
}

char *pad4(char *p, const char *start) {
    assert_fatal(p);
    assert_fatal(start);
    assert_fatal(p >= start);

    while ((size_t)(p - start) % 4 != 0)
        *p++ = 0;
    return p;
}

static bool align4(size_t *v) {
    size_t r;
    if (!add_safe(&r, *v, 3))
        return false;
    *v = r & ~(size_t)3;
    return true;
}

// Length of the header and a name of name_size bytes (with its NUL), padded to 4.
[[nodiscard]] static EFI_STATUS cpio_head_size(size_t name_size, size_t *ret) {
    size_t l;
    if (name_size > UINT32_MAX || !add_safe(&l, CPIO_HEADER_SIZE, name_size) || !align4(&l))
        return EFI_OUT_OF_RESOURCES;
    *ret = l;
    return EFI_SUCCESS;
}

// Sizes of a file entry "<target>/<name>" with data_size bytes: its name size (with NUL), the
// padded header and name, and the whole padded entry.
[[nodiscard]]
static EFI_STATUS cpio_file_entry_size(size_t target_len, size_t fname_len, size_t data_size,
                                       size_t *ret_name_size, size_t *ret_head, size_t *ret_total) {
    if (data_size > UINT32_MAX)
        return EFI_LOAD_ERROR;

    size_t name_size, head, data = data_size, total;
    if (!add_safe(&name_size, target_len, fname_len) || !add_safe(&name_size, name_size, 2))
        return EFI_OUT_OF_RESOURCES;
    EFI_STATUS status = cpio_head_size(name_size, &head);
    if (status != EFI_SUCCESS)
        return status;
    if (!align4(&data) || !add_safe(&total, head, data))
        return EFI_OUT_OF_RESOURCES;

    *ret_name_size = name_size;
    *ret_head = head;
    *ret_total = total;
    return EFI_SUCCESS;
}

static char *write_cpio_header(char *p, uint32_t inode, uint32_t mode, uint32_t file_size, uint32_t name_size) {
    __builtin_memcpy(p, "070701", 6);
    p += 6;
    p = write_cpio_word(p, inode);
    p = write_cpio_word(p, mode);
    p = write_cpio_word(p, 0); // uid
    p = write_cpio_word(p, 0); // gid
    p = write_cpio_word(p, 1); // nlink
    p = write_cpio_word(p, 0); // mtime
    p = write_cpio_word(p, file_size);
    p = write_cpio_word(p, 0); // devmajor
    p = write_cpio_word(p, 0); // devminor
    p = write_cpio_word(p, 0); // rdevmajor
    p = write_cpio_word(p, 0); // rdevminor
    p = write_cpio_word(p, name_size);
    p = write_cpio_word(p, 0); // check
    return p;
}

// The 7-bit name unit by unit, without a terminator.
static char *mangle_filename(char *p, const CHAR16 *f) {
    for (; *f; f++) {
        assert_fatal(*f <= 0x7fu);
        *p++ = (char)*f;
    }
    return p;
}

// Header, "<target>/<fname>", NUL and padding of a file entry at p; start is the archive start.
static char *write_file_head(char *p, const char *start, uint32_t inode, uint32_t access_mode, size_t data_size,
                             size_t name_size, const char *target, size_t target_len, const CHAR16 *fname) {
    p = write_cpio_header(p, inode, CPIO_MODE_REGULAR | access_mode, (uint32_t)data_size, (uint32_t)name_size);
    __builtin_memcpy(p, target, target_len);
    p += target_len;
    *p++ = '/';
    p = mangle_filename(p, fname);
    *p++ = 0;
    return pad4(p, start);
}

// Replaces the archive block with one of old + l bytes holding the old contents; returns the
// position of the old end.
static char *grow_archive(void **cpio_buffer, size_t *cpio_buffer_size, size_t l) {
    size_t n;
    assert_fatal(add_safe(&n, *cpio_buffer_size, l));
    return grow_pool_array((char **)cpio_buffer, *cpio_buffer_size, n) + *cpio_buffer_size;
}

EFI_STATUS pack_cpio_one(const CHAR16 *fname, const void *contents, size_t contents_size,
                         const char *target_dir_prefix, uint32_t access_mode, uint32_t *inode_counter,
                         void **cpio_buffer, size_t *cpio_buffer_size) {
    assert_fatal(fname);
    assert_fatal(contents || contents_size == 0);
    assert_fatal(target_dir_prefix);
    assert_fatal(inode_counter);
    assert_fatal(cpio_buffer);
    assert_fatal(cpio_buffer_size);

    if (contents_size > UINT32_MAX)
        return EFI_LOAD_ERROR;
    if (*inode_counter == UINT32_MAX)
        return EFI_OUT_OF_RESOURCES;

    size_t target_len = str8_len(target_dir_prefix), name_size, head, l, n;
    EFI_STATUS status = cpio_file_entry_size(target_len, str16_len(fname), contents_size, &name_size, &head, &l);
    if (status != EFI_SUCCESS)
        return status;
    if (!add_safe(&n, *cpio_buffer_size, l))
        return EFI_OUT_OF_RESOURCES;

    char *a = grow_archive(cpio_buffer, cpio_buffer_size, l);
    a = write_file_head(a, (const char *)*cpio_buffer, (*inode_counter)++, access_mode, contents_size, name_size,
                        target_dir_prefix, target_len, fname);
    if (contents_size > 0)
        __builtin_memcpy(a, contents, contents_size);
    a = pad4(a + contents_size, (const char *)*cpio_buffer);

    assert_fatal(a == (char *) *cpio_buffer + *cpio_buffer_size + l);
    *cpio_buffer_size += l;
    return EFI_SUCCESS;
}

EFI_STATUS pack_cpio_dir(const char *path, uint32_t dir_mode, uint32_t *inode_counter, void **cpio_buffer,
                         size_t *cpio_buffer_size) {
    assert_fatal(path);
    assert_fatal(inode_counter);
    assert_fatal(cpio_buffer);
    assert_fatal(cpio_buffer_size);

    if (*inode_counter == UINT32_MAX)
        return EFI_OUT_OF_RESOURCES;

    size_t path_len = str8_len(path), name_size, l, n;
    if (!add_safe(&name_size, path_len, 1))
        return EFI_OUT_OF_RESOURCES;
    EFI_STATUS status = cpio_head_size(name_size, &l);
    if (status != EFI_SUCCESS)
        return status;
    if (!add_safe(&n, *cpio_buffer_size, l))
        return EFI_OUT_OF_RESOURCES;

    char *a = grow_archive(cpio_buffer, cpio_buffer_size, l);
    a = write_cpio_header(a, (*inode_counter)++, CPIO_MODE_DIRECTORY | dir_mode, 0, (uint32_t)name_size);
    __builtin_memcpy(a, path, name_size);
    a = pad4(a + name_size, (const char *)*cpio_buffer);

    assert_fatal(a == (char *) *cpio_buffer + *cpio_buffer_size + l);
    *cpio_buffer_size += l;
    return EFI_SUCCESS;
}

EFI_STATUS pack_cpio_prefix(const char *path, uint32_t dir_mode, uint32_t *inode_counter, void **cpio_buffer,
                            size_t *cpio_buffer_size) {
    assert_fatal(path);
    assert_fatal(inode_counter);
    assert_fatal(cpio_buffer);
    assert_fatal(cpio_buffer_size);

    for (const char *p = path;;) {
        const char *e = p;
        while (*e && *e != '/')
            e++;
        if (!*e)
            break;
        if (e > p) {
            // Every leading component, up to (not including) its slash.
            pool_ptr<char> t(str8_dup_n(path, (size_t)(e - path)));
            EFI_STATUS status = pack_cpio_dir(t.get(), CPIO_PREFIX_MODE, inode_counter, cpio_buffer, cpio_buffer_size);
            if (status != EFI_SUCCESS)
                return EFI_OUT_OF_RESOURCES;
        }
        p = e + 1;
    }

    if (pack_cpio_dir(path, dir_mode, inode_counter, cpio_buffer, cpio_buffer_size) != EFI_SUCCESS)
        return EFI_OUT_OF_RESOURCES;
    return EFI_SUCCESS;
}

// A drop-in file chosen for the archive; the handle stays open from sizing to reading.
struct dropin_file {
    const CHAR16 *name;
    EFI_FILE_PROTOCOL *handle;
    size_t size;       // as the volume reported it
    size_t entry_size; // padded header, name and data
};

static void dropin_file_close(dropin_file *f) {
    if (f->handle)
        firmware_close_file(f->handle);
    f->handle = nullptr;
}

// The chosen files: each one still open is closed, then the array is freed.
struct dropin_file_list {
    dropin_file *items = nullptr;
    size_t n = 0;

    dropin_file_list() = default;
    dropin_file_list(const dropin_file_list &) = delete;
    dropin_file_list &operator=(const dropin_file_list &) = delete;
    ~dropin_file_list() {
        if (!items)
            return;
        for (size_t i = 0; i < n; i++)
            dropin_file_close(items + i);
        firmware_free_pool(items);
    }
};

// Whether a directory entry is packed. Beside the filters on names a kernel or a FAT volume
// would not hold, a name with a separator is refused: it could leave the target directory.
static bool dropin_name_acceptable(const EFI_FILE_INFO *entry, size_t entry_buffer_size, const CHAR16 *match_suffix,
                                   const CHAR16 *exclude_suffix) {
    if (entry_buffer_size < offsetof(EFI_FILE_INFO, FileName) + sizeof(CHAR16))
        return false;
    if (entry->Attribute & EFI_FILE_DIRECTORY)
        return false;

    // The name must end inside the record.
    size_t max_units = (entry_buffer_size - offsetof(EFI_FILE_INFO, FileName)) / sizeof(CHAR16), n = 0;
    for (; n < max_units && entry->FileName[n]; n++) {
        CHAR16 c = entry->FileName[n];
        if (n >= DROPIN_NAME_MAX || c > 0x7F || c == '/' || c == '\\')
            return false;
    }
    if (n == max_units || n == 0 || entry->FileName[0] == '.')
        return false;

    if (match_suffix && !endswith_no_case(entry->FileName, match_suffix))
        return false;
    if (exclude_suffix && endswith_no_case(entry->FileName, exclude_suffix))
        return false;
    return true;
}

// Opens a chosen file and learns its size; a failure here leaves the file out, as an unreadable
// one. A size the archive cannot hold fails the whole archive (ret_fatal).
[[nodiscard]]
static EFI_STATUS dropin_file_open(EFI_FILE_PROTOCOL *dir, const char *target, dropin_file *f, bool *ret_fatal) {
    *ret_fatal = false;

    EFI_STATUS status = dir->Open(dir, &f->handle, f->name, EFI_FILE_MODE_READ, 0);
    if (status != EFI_SUCCESS) {
        f->handle = nullptr;
        return status;
    }

    uint64_t size;
    {
        pool_ptr<EFI_FILE_INFO> info;
        status = get_file_info(f->handle, info.out());
        if (status != EFI_SUCCESS) {
            dropin_file_close(f);
            return status;
        }
        size = info->FileSize;
    }
    if (size > FILE_READ_MAX) {
        dropin_file_close(f);
        return EFI_BAD_BUFFER_SIZE;
    }
    f->size = (size_t)size;

    size_t name_size, head;
    status = cpio_file_entry_size(str8_len(target), str16_len(f->name), f->size, &name_size, &head, &f->entry_size);
    if (status != EFI_SUCCESS) {
        dropin_file_close(f);
        *ret_fatal = true;
        return status;
    }
    return EFI_SUCCESS;
}

// Sizes the archive from the file sizes, allocates it once and reads each file straight into its
// entry. Files are left out (logged) when they cannot be read, or when the archive for all of them
// cannot be allocated (the largest first, until it can).
[[nodiscard]]
static EFI_STATUS pack_dropin_files(dropin_file *files, size_t n_files, const char *target, uint32_t access_mode,
                                    const void *prefix, size_t prefix_size, uint32_t inode_counter,
                                    char **ret_archive, size_t *ret_size) {
    size_t total;
    if (!add_safe(&total, prefix_size, CPIO_TRAILER_SIZE))
        return EFI_OUT_OF_RESOURCES;
    for (size_t i = 0; i < n_files; i++)
        if (files[i].handle && !add_safe(&total, total, files[i].entry_size)) {
            log_error(EFI_OUT_OF_RESOURCES, "Failed to pack cpio file %ls: %m", files[i].name);
            return EFI_OUT_OF_RESOURCES;
        }

    pool_ptr<char> owned_archive;
    while (try_malloc(total, owned_archive.out_void()) != EFI_SUCCESS) {
        dropin_file *largest = nullptr;
        for (size_t i = 0; i < n_files; i++)
            if (files[i].handle && (!largest || files[i].entry_size > largest->entry_size))
                largest = files + i;
        if (!largest)
            return log_error(EFI_OUT_OF_RESOURCES, "Out of memory.");
        log_error(EFI_OUT_OF_RESOURCES, "Failed to allocate room for %ls, ignoring: %m", largest->name);
        dropin_file_close(largest);
        total -= largest->entry_size;
    }

    char *archive = owned_archive.get();
    __builtin_memcpy(archive, prefix, prefix_size);
    char *p = archive + prefix_size;
    size_t target_len = str8_len(target);

    for (size_t i = 0; i < n_files; i++) {
        dropin_file *f = files + i;
        if (!f->handle)
            continue;
        if (inode_counter == UINT32_MAX)
            return log_error(EFI_OUT_OF_RESOURCES, "Failed to pack cpio file %ls: %m", f->name);

        size_t name_size, head, entry_size, got = 0;
        assert_fatal(cpio_file_entry_size(target_len, str16_len(f->name), f->size, &name_size, &head,
                                          &entry_size) == EFI_SUCCESS);
        EFI_STATUS status = file_read_into(f->handle, p + head, f->size, &got);
        dropin_file_close(f);
        if (status != EFI_SUCCESS) {
            log_error(status, "Failed to read %ls, ignoring: %m", f->name);
            continue;
        }

        // The header follows the bytes actually read (a file may end early).
        char *d = write_file_head(p, archive, inode_counter++, access_mode, got, name_size, target, target_len,
                                  f->name);
        assert_fatal(d == p + head);
        p = pad4(d + got, archive);
    }

    __builtin_memcpy(p, cpio_trailer, CPIO_TRAILER_SIZE);
    p += CPIO_TRAILER_SIZE;
    assert_fatal(p <= archive + total);

    *ret_size = (size_t)(p - archive);
    *ret_archive = owned_archive.release();
    return EFI_SUCCESS;
}

EFI_STATUS pack_cpio(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *dropin_dir,
                     const CHAR16 *match_suffix, const CHAR16 *exclude_suffix, const char *target_dir_prefix,
                     uint32_t dir_mode, uint32_t access_mode, uint32_t tpm_pcr, const CHAR16 *tpm_description,
                     struct iovec *ret_buffer, bool *ret_measured) {
    assert_fatal(loaded_image);
    assert_fatal(target_dir_prefix);
    assert_fatal(ret_buffer);

    // Nothing to pack is success with an empty buffer.
    auto nothing = [&] {
        *ret_buffer = {};
        if (ret_measured)
            *ret_measured = false;
        return EFI_SUCCESS;
    };

    if (!loaded_image->DeviceHandle)
        return nothing();

    // Every way out frees the archive, closes the files still open and frees their list, then the
    // prefix, the names, the entry buffer and the folder name, and closes the folder and the volume.
    file_handle root, extra_dir;
    pool_ptr<CHAR16> converted;
    pool_ptr<EFI_FILE_INFO> dirent;
    size_t dirent_size = 0;
    string_array items;
    pool_ptr<void> prefix;
    size_t prefix_size = 0;
    dropin_file_list files;
    pool_ptr<char> archive;
    size_t archive_size = 0;
    uint32_t inode = 1;

    EFI_STATUS status = open_volume(loaded_image->DeviceHandle, root.out());
    if (status == EFI_UNSUPPORTED)
        return nothing();
    if (status != EFI_SUCCESS)
        return log_error(status, "Unable to open root directory: %m");

    if (!dropin_dir) {
        converted.reset(convert_efi_path(loaded_image->FilePath));
        dropin_dir = converted.get();
        if (!dropin_dir)
            return nothing();
    }

    status = open_directory(root.get(), dropin_dir, extra_dir.out());
    if (status == EFI_NOT_FOUND)
        return nothing();
    if (status != EFI_SUCCESS)
        return log_error(status, "Failed to open extra directory of loaded image: %m");

    for (size_t entries = 0;;) {
        status = readdir(extra_dir.get(), dirent.slot(), &dirent_size);
        if (status != EFI_SUCCESS)
            return log_error(status, "Failed to read extra directory of loaded image: %m");
        if (!dirent)
            break;
        if (++entries > DIRECTORY_ENTRIES_MAX)
            return log_error(EFI_VOLUME_CORRUPTED,
                             "Extra directory of loaded image lists more than %zu entries, giving up: %m",
                             DIRECTORY_ENTRIES_MAX);
        if (!dropin_name_acceptable(dirent.get(), dirent_size, match_suffix, exclude_suffix))
            continue;
        // The name list only refuses a count its size cannot hold.
        status = items.add(dirent->FileName);
        if (status != EFI_SUCCESS)
            return log_error(status, "Too many files in extra directory of loaded image: %m");
    }

    if (items.n == 0)
        return nothing();

    // The firmware lists a directory in any order; the archive does not depend on it.
    sort_string_array(items.items, items.n);

    status = pack_cpio_prefix(target_dir_prefix, dir_mode, &inode, prefix.slot(), &prefix_size);
    if (status != EFI_SUCCESS)
        return log_error(EFI_OUT_OF_RESOURCES, "Failed to pack cpio prefix: %m");

    files.items = xnew(dropin_file, items.n);
    files.n = items.n;
    for (size_t i = 0; i < items.n; i++)
        files.items[i] = { items.items[i], nullptr, 0, 0 };
    for (size_t i = 0; i < items.n; i++) {
        bool fatal;
        status = dropin_file_open(extra_dir.get(), target_dir_prefix, files.items + i, &fatal);
        if (status != EFI_SUCCESS && fatal)
            return log_error(status, "Failed to pack cpio file %ls: %m", files.items[i].name);
        if (status != EFI_SUCCESS)
            log_error(status, "Failed to read %ls, ignoring: %m", files.items[i].name);
    }

    status = pack_dropin_files(files.items, files.n, target_dir_prefix, access_mode, prefix.get(), prefix_size, inode,
                               archive.out(), &archive_size);
    if (status != EFI_SUCCESS)
        return status;

    status = tpm_log_ipl_event(tpm_pcr, archive.get(), archive_size, tpm_description, ret_measured);
    if (status != EFI_SUCCESS)
        return log_error(status, "Unable to add cpio TPM measurement for PCR %u (%ls), ignoring: %m", tpm_pcr,
                         tpm_description);

    *ret_buffer = { archive.release(), archive_size };
    return EFI_SUCCESS;
}

EFI_STATUS pack_cpio_literal(const void *data, size_t data_size, const char *target_dir_prefix,
                             const CHAR16 *target_filename, uint32_t dir_mode, uint32_t access_mode,
                             struct iovec *ret_buffer) {
    assert_fatal(data || data_size == 0);
    assert_fatal(target_dir_prefix);
    assert_fatal(target_filename);
    assert_fatal(ret_buffer);

    // The leading components may be written even when the prefix fails: the owner frees them.
    pool_ptr<void> prefix;
    size_t prefix_size = 0;
    uint32_t inode = 1;

    EFI_STATUS status = pack_cpio_prefix(target_dir_prefix, dir_mode, &inode, prefix.slot(), &prefix_size);
    if (status != EFI_SUCCESS)
        return log_error(EFI_OUT_OF_RESOURCES, "Failed to pack cpio prefix: %m");

    // The whole archive in one block: the data is copied once.
    size_t target_len = str8_len(target_dir_prefix), name_size, head, entry_size, total = 0;
    status = cpio_file_entry_size(target_len, str16_len(target_filename), data_size, &name_size, &head, &entry_size);
    if (status == EFI_SUCCESS && inode == UINT32_MAX)
        status = EFI_OUT_OF_RESOURCES;
    if (status == EFI_SUCCESS && (!add_safe(&total, prefix_size, entry_size) ||
                                  !add_safe(&total, total, CPIO_TRAILER_SIZE)))
        status = EFI_OUT_OF_RESOURCES;
    if (status != EFI_SUCCESS)
        return log_error(status, "Failed to pack cpio file %ls: %m", target_filename);

    char *archive = (char *)xmalloc(total);
    __builtin_memcpy(archive, prefix.get(), prefix_size);
    prefix.reset();

    char *p = write_file_head(archive + prefix_size, archive, inode, access_mode, data_size, name_size,
                              target_dir_prefix, target_len, target_filename);
    if (data_size > 0)
        __builtin_memcpy(p, data, data_size);
    p = pad4(p + data_size, archive);
    __builtin_memcpy(p, cpio_trailer, CPIO_TRAILER_SIZE);
    p += CPIO_TRAILER_SIZE;
    assert_fatal(p == archive + total);

    *ret_buffer = { archive, total };
    return EFI_SUCCESS;
}
