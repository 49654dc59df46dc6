// Files and volumes through the firmware's simple file system protocol.
#pragma once

#include "efi.h"

// First guess for information records and directory entries: the fixed part and 256 units.
#define FILE_INFO_SIZE_GUESS (offsetof(EFI_FILE_INFO, FileName) + 256 * sizeof(CHAR16))
// Largest file file_read takes, and the size of each read call.
#define FILE_READ_MAX UINT64_C(0x400000000)
#define FILE_READ_CHUNK UINT64_C(0x100000)

// The root directory of the volume on device (EFI_UNSUPPORTED: no file system there).
[[nodiscard]] EFI_STATUS open_volume(EFI_HANDLE device, EFI_FILE_PROTOCOL **ret_file);

// Opens path below root for reading; it must be a directory (else EFI_LOAD_ERROR).
[[nodiscard]] EFI_STATUS open_directory(EFI_FILE_PROTOCOL *root, const CHAR16 *path, EFI_FILE_PROTOCOL **ret);

// Entries a directory walk takes at most, those it skips included: a FAT folder holds no more. A
// listing that goes on past it (a corrupt FAT chain that loops back) ends the walk as a failure.
inline constexpr size_t DIRECTORY_ENTRIES_MAX = 65536;

// Reads the next entry into *buffer (of *buffer_size bytes), growing it when needed. At the end
// of the directory the buffer is freed and *buffer becomes null. Start with null and 0.
[[nodiscard]] EFI_STATUS readdir(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **buffer, size_t *buffer_size);

// A new pool record with the file's information.
[[nodiscard]] EFI_STATUS get_file_info(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **ret);

// Reads up to max bytes of an open file, from its current position, into buf, in calls of at most
// FILE_READ_CHUNK bytes, until max bytes are read or a call reads none (the file ended early).
// *ret_size receives the number of bytes read.
[[nodiscard]] EFI_STATUS file_read_into(EFI_FILE_PROTOCOL *file, void *buf, size_t max, size_t *ret_size);

// Reads the whole file name below dir into a new pool block followed by an 8-bit NUL and a
// 16-bit NUL at an even offset. ret_size (optional) receives the number of data bytes.
[[nodiscard]] EFI_STATUS file_read(EFI_FILE_PROTOCOL *dir, const CHAR16 *name, char **ret, size_t *ret_size);

// The image's drop-in directory: its file path with the first "+N[-M]" boot-counter suffix
// removed and ".extra.d" appended. Null for paths that are not plain file paths.
CHAR16 *convert_efi_path(const EFI_DEVICE_PATH_PROTOCOL *file_path);

typedef int (*compare_pointer_func_t)(const void *a, const void *b);

// Stable insertion sort of an array of pointers.
void sort_pointer_array(void **array, size_t n_members, compare_pointer_func_t compare);
// The same for strings, in code-unit order (str16_compare).
void sort_string_array(CHAR16 **array, size_t n_members);
