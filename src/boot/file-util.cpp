// Volume, directory and file access; the drop-in directory name; a stable sort.
#include "file-util.h"
#include "device-path-util.h"
#include "efi-string.h"
#include "log.h"
#include "util.h"

EFI_STATUS open_volume(EFI_HANDLE device, EFI_FILE_PROTOCOL **ret_file) {
    assert_fatal(ret_file);

    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume = nullptr;
    EFI_STATUS err = BS->HandleProtocol(device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, (void **)&volume);
    if (err != EFI_SUCCESS)
        return err;

    EFI_FILE_PROTOCOL *root = nullptr;
    err = volume->OpenVolume(volume, &root);
    if (err != EFI_SUCCESS)
        return err;

    *ret_file = root;
    return EFI_SUCCESS;
}

EFI_STATUS open_directory(EFI_FILE_PROTOCOL *root, const CHAR16 *path, EFI_FILE_PROTOCOL **ret) {
    assert_fatal(root);
    assert_fatal(ret);

    EFI_FILE_PROTOCOL *dir = nullptr;
    EFI_STATUS err = root->Open(root, &dir, path, EFI_FILE_MODE_READ, 0);
    if (err != EFI_SUCCESS)
        return err;

    EFI_FILE_INFO *info = nullptr;
    err = get_file_info(dir, &info);
    if (err != EFI_SUCCESS) {
        dir->Close(dir);
        return err;
    }
    bool is_dir = (info->Attribute & EFI_FILE_DIRECTORY) != 0;
    BS->FreePool(info);
    if (!is_dir) {
        dir->Close(dir);
        return EFI_LOAD_ERROR;
    }

    *ret = dir;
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
    EFI_STATUS err = handle->Read(handle, &size, *buffer);
    if (err == EFI_BUFFER_TOO_SMALL) {
        BS->FreePool(*buffer);
        *buffer = (EFI_FILE_INFO *)xmalloc(size);
        *buffer_size = size;
        err = handle->Read(handle, &size, *buffer);
    }
    if (err != EFI_SUCCESS)
        return err;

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
    EFI_FILE_INFO *info = (EFI_FILE_INFO *)xmalloc(size);
    EFI_STATUS err = handle->GetInfo(handle, &EFI_FILE_INFO_GUID, &size, info);
    if (err == EFI_BUFFER_TOO_SMALL) {
        BS->FreePool(info);
        info = (EFI_FILE_INFO *)xmalloc(size);
        err = handle->GetInfo(handle, &EFI_FILE_INFO_GUID, &size, info);
    }
    if (err != EFI_SUCCESS) {
        BS->FreePool(info);
        return err;
    }

    *ret = info;
    return EFI_SUCCESS;
}

EFI_STATUS file_read(EFI_FILE_PROTOCOL *dir, const CHAR16 *name, char **ret, size_t *ret_size) {
    assert_fatal(dir);
    assert_fatal(name);
    assert_fatal(ret);

    EFI_FILE_PROTOCOL *file = nullptr;
    EFI_STATUS err = dir->Open(dir, &file, name, EFI_FILE_MODE_READ, 0);
    if (err != EFI_SUCCESS)
        return err;

    EFI_FILE_INFO *info = nullptr;
    err = get_file_info(file, &info);
    if (err != EFI_SUCCESS) {
        file->Close(file);
        return err;
    }
    uint64_t size = info->FileSize;
    BS->FreePool(info);

    if (size > FILE_READ_MAX) {
        file->Close(file);
        return EFI_BAD_BUFFER_SIZE;
    }

    // The data is followed by an 8-bit NUL and a 16-bit NUL at an even offset. The size comes
    // from the volume, so a refusal is an error for the caller, not a halt.
    size_t extra = size % 2 == 0 ? 2 : 3;
    char *buf = nullptr;
    err = try_malloc((size_t)size + extra, (void **)&buf);
    if (err != EFI_SUCCESS) {
        file->Close(file);
        return err;
    }

    size_t done = 0;
    while (done < size) {
        size_t remaining = (size_t)size - done;
        UINTN chunk = remaining < FILE_READ_CHUNK ? remaining : (size_t)FILE_READ_CHUNK;
        err = file->Read(file, &chunk, buf + done);
        if (err != EFI_SUCCESS) {
            BS->FreePool(buf);
            file->Close(file);
            return err;
        }
        assert_fatal(chunk <= remaining);
        if (chunk == 0)
            break;
        done += chunk;
    }

    for (size_t i = 0; i < extra; i++)
        buf[done + i] = 0;

    file->Close(file);
    *ret = buf;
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

    CHAR16 *text = nullptr;
    if (device_path_to_str(file_path, &text) != EFI_SUCCESS || !text)
        return nullptr;
    if (text[0] == 0) {
        BS->FreePool(text);
        return nullptr;
    }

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

    CHAR16 *result = xasprintf16("%ls.extra.d", text);
    BS->FreePool(text);
    return result;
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
