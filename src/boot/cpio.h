// "newc" cpio archives handed to the kernel as extra initrd pieces: entry writers, drop-in
// directory packing and one-file archives.
#pragma once

#include "efi.h"
#include "util.h"

// Length of the fixed trailer record that closes every archive.
#define CPIO_TRAILER_SIZE 124u
extern const char cpio_trailer[CPIO_TRAILER_SIZE];

// Writes value as 8 lower-case hex digits; returns the position after them.
char *write_cpio_word(char *p, uint32_t v);

// Writes zero bytes until (p - start) is a multiple of 4; returns the new position.
char *pad4(char *p, const char *start);

// The entry writers append one entry to the archive (*cpio_buffer, *cpio_buffer_size; empty is
// null and 0), replacing the block with one of the exact new length. Each entry takes
// *inode_counter as its inode and increments it. On failure the archive is left as it was:
// EFI_LOAD_ERROR for contents above 4 GiB - 1, EFI_OUT_OF_RESOURCES for a used-up inode counter
// or a size overflow.

// A directory entry named path, mode 040000 | dir_mode.
[[nodiscard]]
EFI_STATUS pack_cpio_dir(const char *path, uint32_t dir_mode, uint32_t *inode_counter, void **cpio_buffer,
                         size_t *cpio_buffer_size);

// A file entry "<target_dir_prefix>/<fname>" (fname 7-bit), mode 0100000 | access_mode.
[[nodiscard]]
EFI_STATUS pack_cpio_one(const CHAR16 *fname, const void *contents, size_t contents_size,
                         const char *target_dir_prefix, uint32_t access_mode, uint32_t *inode_counter,
                         void **cpio_buffer, size_t *cpio_buffer_size);

// A directory entry (mode 0555) for every leading component of path, then one for path itself
// with dir_mode.
[[nodiscard]]
EFI_STATUS pack_cpio_prefix(const char *path, uint32_t dir_mode, uint32_t *inode_counter, void **cpio_buffer,
                            size_t *cpio_buffer_size);

// Packs the files of a drop-in directory on the image's volume (dropin_dir, or the image's own
// "<path>.extra.d" when null) whose names end in match_suffix and not in exclude_suffix (ASCII
// case ignored; either may be null) below target_dir_prefix, in code-unit order, then measures
// the archive into tpm_pcr. Nothing to pack is a success with an empty result and *ret_measured
// false. Unreadable files are logged and left out. ret_measured may be null.
[[nodiscard]]
EFI_STATUS pack_cpio(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *dropin_dir,
                     const CHAR16 *match_suffix, const CHAR16 *exclude_suffix, const char *target_dir_prefix,
                     uint32_t dir_mode, uint32_t access_mode, uint32_t tpm_pcr, const CHAR16 *tpm_description,
                     struct iovec *ret_buffer, bool *ret_measured);

// An unmeasured archive of one in-memory file "<target_dir_prefix>/<target_filename>".
[[nodiscard]]
EFI_STATUS pack_cpio_literal(const void *data, size_t data_size, const char *target_dir_prefix,
                             const CHAR16 *target_filename, uint32_t dir_mode, uint32_t access_mode,
                             struct iovec *ret_buffer);
