// Memory and page allocation of the stub.
#include "util.h"

#include "config-table-lookup.h"

// x rounded up to a multiple of a (a power of two).
static uint64_t align_up(uint64_t x, uint64_t a) {
    return (x + (a - 1)) & ~(a - 1);
}

// The owning types' release calls. A refused free leaves the block allocated, which is harmless
// and nothing the owner could mend.
void firmware_free_pool(void *pointer) {
    (void)BS->FreePool(pointer);
}

void firmware_free_pages(EFI_PHYSICAL_ADDRESS address, uint64_t n_pages) {
    (void)BS->FreePages(address, n_pages);
}

void firmware_close_file(EFI_FILE_PROTOCOL *file) {
    (void)file->Close(file);
}

void *xmalloc(size_t size) {
    void *p = nullptr;
    assert_fatal(BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS);
    return p;
}

PageBlock xmalloc_aligned_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, size_t n_pages,
                                uint32_t alignment, EFI_PHYSICAL_ADDRESS addr) {
    if (alignment <= 1)
        alignment = 1;
    else
        assert_fatal_text(is_power_of_two(alignment), "ISPOWEROF2(alignment)");

    if (alignment <= EFI_PAGE_SIZE) {
        EFI_PHYSICAL_ADDRESS aligned = addr;
        assert_fatal(BS->AllocatePages(type, memory_type, n_pages, &aligned) == EFI_SUCCESS);
        return PageBlock{ aligned, n_pages };
    }

    size_t total_pages;
    assert_fatal(add_safe(&total_pages, n_pages, pages_for(alignment)));
    assert_fatal(BS->AllocatePages(type, memory_type, total_pages, &addr) == EFI_SUCCESS);

    EFI_PHYSICAL_ADDRESS aligned = align_up(addr, alignment);

    // The head: pages below the aligned start.
    size_t unaligned_pages = (size_t)((aligned - addr) / EFI_PAGE_SIZE);
    size_t head_pages = unaligned_pages;
    if (unaligned_pages > 0)
        assert_fatal(BS->FreePages(addr, unaligned_pages) == EFI_SUCCESS);

    // The tail: the extra pages that follow the kept ones.
    addr = aligned + (EFI_PHYSICAL_ADDRESS)n_pages * EFI_PAGE_SIZE;
    unaligned_pages = total_pages - n_pages - head_pages;
    if (unaligned_pages > 0)
        assert_fatal(BS->FreePages(addr, unaligned_pages) == EFI_SUCCESS);

    return PageBlock{ aligned, n_pages };
}

EFI_STATUS try_malloc(size_t size, void **ret) {
    assert_fatal(ret);
    *ret = nullptr;
    void *p = nullptr;
    if (BS->AllocatePool(EfiLoaderData, size, &p) != EFI_SUCCESS || !p)
        return EFI_OUT_OF_RESOURCES;
    *ret = p;
    return EFI_SUCCESS;
}

EFI_STATUS try_malloc_multiply(size_t n, size_t size, void **ret) {
    assert_fatal(ret);
    *ret = nullptr;
    if (!mul_assign_safe(&size, n))
        return EFI_OUT_OF_RESOURCES;
    return try_malloc(size, ret);
}

EFI_STATUS try_malloc_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, size_t n_pages,
                            EFI_PHYSICAL_ADDRESS addr, PageBlock *ret) {
    assert_fatal(ret);
    *ret = PageBlock{ 0, 0 };
    if (BS->AllocatePages(type, memory_type, n_pages, &addr) != EFI_SUCCESS)
        return EFI_OUT_OF_RESOURCES;
    *ret = PageBlock{ addr, n_pages };
    return EFI_SUCCESS;
}

EFI_STATUS try_malloc_aligned_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, size_t n_pages,
                                    uint32_t alignment, EFI_PHYSICAL_ADDRESS addr, PageBlock *ret) {
    assert_fatal(ret);
    *ret = PageBlock{ 0, 0 };

    if (alignment > 1 && !is_power_of_two(alignment))
        return EFI_INVALID_PARAMETER;
    if (alignment <= EFI_PAGE_SIZE)
        return try_malloc_pages(type, memory_type, n_pages, addr, ret);

    size_t total_pages;
    if (!add_safe(&total_pages, n_pages, pages_for(alignment)))
        return EFI_OUT_OF_RESOURCES;
    if (BS->AllocatePages(type, memory_type, total_pages, &addr) != EFI_SUCCESS)
        return EFI_OUT_OF_RESOURCES;

    EFI_PHYSICAL_ADDRESS aligned = align_up(addr, alignment);
    size_t head_pages = (size_t)((aligned - addr) / EFI_PAGE_SIZE);
    size_t tail_pages = total_pages - n_pages - head_pages;

    // A page range we were just given can be returned; if the firmware refuses, the pages stay
    // allocated but unused, which is harmless.
    if (head_pages > 0)
        (void)BS->FreePages(addr, head_pages);
    if (tail_pages > 0)
        (void)BS->FreePages(aligned + (EFI_PHYSICAL_ADDRESS)n_pages * EFI_PAGE_SIZE, tail_pages);

    *ret = PageBlock{ aligned, n_pages };
    return EFI_SUCCESS;
}

void explicit_bzero_safe(void *p, size_t n) {
    if (!p || n == 0)
        return;
    volatile uint8_t *v = (volatile uint8_t *)p;
    for (size_t i = 0; i < n; i++)
        v[i] = 0;
    // Keep the stores: the memory is treated as read after this point.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

void *find_configuration_table(const EFI_GUID *guid) {
    return config_table_lookup(ST->NumberOfTableEntries, guid, [](uint64_t i, EFI_GUID *vendor, void **table) {
        *vendor = ST->ConfigurationTable[i].VendorGuid;
        *table = ST->ConfigurationTable[i].VendorTable;
    });
}
