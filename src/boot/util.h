// Memory, pages and the few shared records of the stub.
#pragma once

#include "efi.h"
#include "log.h"
#include "page-block.h"
#include "pool-ptr.h"
#include "unaligned-load.h"

// Firmware tables, stored by the entry point.
extern EFI_SYSTEM_TABLE *ST;
extern EFI_BOOT_SERVICES *BS;
extern EFI_RUNTIME_SERVICES *RT;

// {pointer, length}; on the host the C library's record of the same layout is used.
#if defined(KELVARN_HOST)
#include <sys/uio.h>
#else
struct iovec {
    void *iov_base;
    size_t iov_len;
};
#endif

static inline bool iovec_is_set(const struct iovec *iov) {
    return iov && iov->iov_base && iov->iov_len > 0;
}
static inline bool iovec_is_valid(const struct iovec *iov) {
    return iov && (iovec_is_set(iov) || (!iov->iov_base && iov->iov_len == 0));
}


static inline bool is_power_of_two(uint64_t x) {
    return x != 0 && (x & (x - 1)) == 0;
}

static inline bool mul_assign_safe(size_t *size, size_t n) {
    return !__builtin_mul_overflow(*size, n, size);
}
static inline bool add_safe(size_t *r, size_t a, size_t b) {
    return !__builtin_add_overflow(a, b, r);
}

// Little-endian field reads at any alignment (the machine is little-endian).
static inline uint16_t read_le16(const void *p) { return load_unaligned<uint16_t>(p); }
static inline uint32_t read_le32(const void *p) { return load_unaligned<uint32_t>(p); }
static inline uint64_t read_le64(const void *p) { return load_unaligned<uint64_t>(p); }

// The firmware's configuration table of that GUID, or null.
void *find_configuration_table(const EFI_GUID *guid);

// Pool allocation of EfiLoaderData; never returns null (a refusal is a fatal assertion).
[[nodiscard]] void *xmalloc(size_t size);

[[nodiscard]] static inline void *xmalloc_multiply(size_t n, size_t size) {
    assert_fatal_text(mul_assign_safe(&size, n), "MUL_ASSIGN_SAFE(&size, n)");
    return xmalloc(size);
}

#define xnew(type, n) ((type *)xmalloc_multiply((n), sizeof(type)))

// Frees a pool block unless it is null.
static inline void pool_free(void *p) {
    if (p)
        BS->FreePool(p);
}

// Grows a pool array by allocate, copy, free: *items (n_old elements, may be null when n_old is 0)
// is replaced by a new block of n_new >= n_old elements that starts with the old ones. Like xnew,
// it never fails. Returns the new block.
template <typename T>
T *grow_pool_array(T **items, size_t n_old, size_t n_new) {
    assert_fatal(n_new >= n_old);
    T *grown = xnew(T, n_new);
    if (n_old > 0)
        __builtin_memcpy((void *)grown, (const void *)*items, n_old * sizeof(T));
    pool_free(*items);
    *items = grown;
    return grown;
}

[[nodiscard]]
static inline PageBlock xmalloc_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, size_t n_pages,
                                      EFI_PHYSICAL_ADDRESS addr) {
    assert_fatal(BS->AllocatePages(type, memory_type, n_pages, &addr) == EFI_SUCCESS);
    return PageBlock{ addr, n_pages };
}

[[nodiscard]]
PageBlock xmalloc_aligned_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, size_t n_pages,
                                uint32_t alignment, EFI_PHYSICAL_ADDRESS addr);

// Non-fatal variants for sizes that come from outside the image (files, disks, pictures):
// a size overflow or a refusal by the firmware gives EFI_OUT_OF_RESOURCES (an alignment that is
// not a power of two EFI_INVALID_PARAMETER) instead of halting; *ret is cleared on failure.
[[nodiscard]] EFI_STATUS try_malloc(size_t size, void **ret);
[[nodiscard]] EFI_STATUS try_malloc_multiply(size_t n, size_t size, void **ret);
[[nodiscard]]
EFI_STATUS try_malloc_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, size_t n_pages,
                            EFI_PHYSICAL_ADDRESS addr, PageBlock *ret);
[[nodiscard]]
EFI_STATUS try_malloc_aligned_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, size_t n_pages,
                                    uint32_t alignment, EFI_PHYSICAL_ADDRESS addr, PageBlock *ret);


// Overwrites memory in a way the optimiser cannot drop.
void explicit_bzero_safe(void *p, size_t n);
