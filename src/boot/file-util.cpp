// Volume, directory and file access; the drop-in directory name; a stable sort.
#include "file-util.h"
#include "device-path-util.h"
#include "efi-string.h"
#include "file-handle.h"
#include "log.h"
#include "owned-move.h"
#include "util.h"

EFI_STATUS open_volume(EFI_HANDLE device, EFI_FILE_PROTOCOL **ret_file) {
    assert_fatal(ret_file);

    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume = nullptr;
    EFI_STATUS status = BS->HandleProtocol(device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, (void **)&volume);
    if (status != EFI_SUCCESS)
        return status;

    EFI_FILE_PROTOCOL *root = nullptr;
    status = volume->OpenVolume(volume, &root);
    if (status != EFI_SUCCESS)
        return status;

    *ret_file = root;
    return EFI_SUCCESS;
}

// Opens name below dir for reading and learns its size and attributes (the information block is
// freed before the caller goes on).
[[nodiscard]] static EFI_STATUS open_for_reading(EFI_FILE_PROTOCOL *dir, const CHAR16 *name, file_handle *ret_file,
                                   uint64_t *ret_size, uint64_t *ret_attribute) {
    file_handle file;
    EFI_STATUS status = dir->Open(dir, file.out(), name, EFI_FILE_MODE_READ, 0);
    if (status != EFI_SUCCESS) {
        // Nothing was opened, whatever the firmware left in the slot.
        (void)file.release();
        return status;
    }

    pool_ptr<EFI_FILE_INFO> info;
    status = get_file_info(file.get(), info.out());
    if (status != EFI_SUCCESS)
        return status;
    *ret_size = info->FileSize;
    *ret_attribute = info->Attribute;
    info.reset();
    *ret_file = owned_move(file);
    return EFI_SUCCESS;
}

EFI_STATUS open_directory(EFI_FILE_PROTOCOL *root, const CHAR16 *path, EFI_FILE_PROTOCOL **ret) {
    assert_fatal(root);
    assert_fatal(ret);

    file_handle dir;
    uint64_t size, attribute;
    EFI_STATUS status = open_for_reading(root, path, &dir, &size, &attribute);
    if (status != EFI_SUCCESS)
        return status;
    if (!(attribute & EFI_FILE_DIRECTORY))
        return EFI_LOAD_ERROR;

    *ret = dir.release();
    return EFI_SUCCESS;
}

EFI_STATUS readdir(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **buffer, size_t *buffer_size) {
    assert_fatal(handle);
    assert_fatal(buffer);
    assert_fatal(buffer_size);

    if (!*buffer) {
        *buffer = (EFI_FILE_INFO *)xmalloc(FILE_INFO_SIZE_GUESS);
        *buffer_size = FILE_INFO_SIZE_GUESS;
    }

    UINTN size = *buffer_size;
    EFI_STATUS status = handle->Read(handle, &size, *buffer);
    if (status == EFI_BUFFER_TOO_SMALL) {
        BS->FreePool(*buffer);
        *buffer = (EFI_FILE_INFO *)xmalloc(size);
        *buffer_size = size;
        status = handle->Read(handle, &size, *buffer);
    }
    if (status != EFI_SUCCESS)
        return status;

    if (size == 0) {
        // End of the directory.
        BS->FreePool(*buffer);
        *buffer = nullptr;
        *buffer_size = 0;
    }
    return EFI_SUCCESS;
}

EFI_STATUS get_file_info(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **ret) {
    assert_fatal(handle);
    assert_fatal(ret);

    UINTN size = FILE_INFO_SIZE_GUESS;
    pool_ptr<EFI_FILE_INFO> info((EFI_FILE_INFO *)xmalloc(size));
    EFI_STATUS status = handle->GetInfo(handle, &EFI_FILE_INFO_GUID, &size, info.get());
    if (status == EFI_BUFFER_TOO_SMALL) {
        info.reset((EFI_FILE_INFO *)xmalloc(size));
        status = handle->GetInfo(handle, &EFI_FILE_INFO_GUID, &size, info.get());
    }
    if (status != EFI_SUCCESS)
        return status;

    *ret = info.release();
    return EFI_SUCCESS;
}

EFI_STATUS file_read_into(EFI_FILE_PROTOCOL *file, void *buf, size_t max, size_t *ret_size) {
    assert_fatal(file);
    assert_fatal(buf || max == 0);
    assert_fatal(ret_size);

    size_t done = 0;
    while (done < max) {
        size_t remaining = max - done;
        UINTN chunk = remaining < FILE_READ_CHUNK ? remaining : (size_t)FILE_READ_CHUNK;
        EFI_STATUS status = file->Read(file, &chunk, (uint8_t *)buf + done);
        if (status != EFI_SUCCESS)
            return status;
        assert_fatal(chunk <= remaining);
        if (chunk == 0)
            break;
        done += chunk;
    }
    *ret_size = done;
    return EFI_SUCCESS;
}

EFI_STATUS file_read(EFI_FILE_PROTOCOL *dir, const CHAR16 *name, char **ret, size_t *ret_size) {
    assert_fatal(dir);
    assert_fatal(name);
    assert_fatal(ret);

    file_handle file;
    uint64_t size, attribute;
    EFI_STATUS status = open_for_reading(dir, name, &file, &size, &attribute);
    if (status != EFI_SUCCESS)
        return status;

    if (size > FILE_READ_MAX)
        return EFI_BAD_BUFFER_SIZE;

    // The data is followed by an 8-bit NUL and a 16-bit NUL at an even offset. The size comes
    // from the volume, so a refusal is an error for the caller, not a halt. On a failed read the
    // buffer is freed before the file is closed.
    size_t extra = size % 2 == 0 ? 2 : 3;
    pool_ptr<char> buf;
    status = try_malloc((size_t)size + extra, buf.out_void());
    if (status != EFI_SUCCESS)
        return status;

    size_t done = 0;
    status = file_read_into(file.get(), buf.get(), (size_t)size, &done);
    if (status != EFI_SUCCESS)
        return status;

    for (size_t i = 0; i < extra; i++)
        buf[done + i] = 0;

    file.reset();
    *ret = buf.release();
    if (ret_size)
        *ret_size = done;
    return EFI_SUCCESS;
}

// Skips a run of decimal digits at p that fits in 64 bits; null when there is none or it overflows.
static CHAR16 *skip_number(CHAR16 *p) {
    const CHAR16 *s = p;
    uint64_t v;
    if (!str16_parse_decimal(&s, &v))
        return nullptr;
    return p + (s - p);
}

// Removes the first '+' boot-counter suffix ("+N" or "+N-M" before '.' or the end), in place.
static void remove_boot_counter(CHAR16 *s) {
    CHAR16 *plus = s;
    while (*plus && *plus != '+')
        plus++;
    if (!*plus)
        return;

    CHAR16 *p = skip_number(plus + 1);
    if (!p)
        return;
    if (*p == '-') {
        p = skip_number(p + 1);
        if (!p)
            return;
    }
    if (*p != 0 && *p != '.')
        return;

    // Move the rest (from the '.' or the terminating NUL on) up to the '+'.
    CHAR16 *d = plus;
    do
        *d++ = *p;
    while (*p++);
}

CHAR16 *convert_efi_path(const EFI_DEVICE_PATH_PROTOCOL *file_path) {
    if (!file_path)
        return nullptr;

    // Only file-path nodes, then the end of the path.
    for (const EFI_DEVICE_PATH_PROTOCOL *node = file_path; !device_path_is_end(node);
         node = device_path_next_node(node)) {
        if (device_path_node_is_malformed(node))
            return nullptr;
        if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_FILEPATH_DP)
            return nullptr;
    }

    pool_ptr<CHAR16> owned_text;
    if (device_path_to_str(file_path, owned_text.out()) != EFI_SUCCESS || !owned_text)
        return nullptr;
    CHAR16 *text = owned_text.get();
    if (text[0] == 0)
        return nullptr;

    // '/' becomes '\'; runs of separators collapse into one.
    CHAR16 *w = text;
    for (const CHAR16 *r = text; *r; r++) {
        CHAR16 c = *r == '/' ? u'\\' : *r;
        if (c == '\\' && w > text && w[-1] == '\\')
            continue;
        *w++ = c;
    }
    *w = 0;

    remove_boot_counter(text);

    return xasprintf16("%ls.extra.d", text);
}

void sort_pointer_array(void **array, size_t n_members, compare_pointer_func_t compare) {
    assert_fatal(array || n_members == 0);
    assert_fatal(compare);

    for (size_t i = 1; i < n_members; i++) {
        void *entry = array[i];
        size_t k = i;
        while (k > 0 && compare(array[k - 1], entry) > 0) {
            array[k] = array[k - 1];
            k--;
        }
        array[k] = entry;
    }
}

static int compare_strings(const void *a, const void *b) {
    return str16_compare((const CHAR16 *)a, (const CHAR16 *)b);
}

void sort_string_array(CHAR16 **array, size_t n_members) {
    sort_pointer_array((void **)array, n_members, compare_strings);
}
