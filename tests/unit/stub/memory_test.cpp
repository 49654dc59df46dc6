// Pool and page allocation: the fatal convention, aligned pages and the non-fatal variants.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "fake-firmware.h"
#include "util.h"

using testing::HasSubstr;

namespace {

// Runs the pool and page helpers against a fake firmware and checks them from two sides: the
// fake's ledger of live blocks, and the fixture's own log of page calls. Hooks set up before each
// test fill that log and can turn a page free into a recorded no-op. Tests that reuse the log
// clear it between calls, and the ledger must balance at teardown. The fatal variants halt, so
// they run in child processes and are judged by exit code and stderr.
class Memory : public testing::Test {
protected:
    void SetUp() override {
        fw.bind(ST, BS, RT);
        // Record every page allocation and free without failing any.
        fw.fail_when(fake::Call::AllocatePages, EFI_SUCCESS, [this](const fake::CallContext &c) {
            // For page calls the size is a count of pages, not bytes.
            allocs.push_back(c.size);
            return false;
        });
        // The fake only frees whole allocations, while the firmware also takes back part of one:
        // with `intercept_frees` set, FreePages succeeds without touching the ledger, and the test
        // releases the whole block itself.
        fw.fail_when(fake::Call::FreePages, EFI_SUCCESS, [this](const fake::CallContext &c) {
            // Logged before the decision below, so an intercepted free is still visible to the
            // test.
            frees.push_back({ c.address, c.size });
            return intercept_frees;
        });
    }
    void TearDown() override { EXPECT_TRUE(fw.leak_free()) << fw.ledger_report(); }

    // A free run of `pages` pages in the arena: allocated and returned at once.
    EFI_PHYSICAL_ADDRESS free_run(uint64_t pages) {
        // Needs `intercept_frees` to be off, or the run would stay allocated. Nothing reserves the
        // address afterwards; it is good only until the next allocation.
        EFI_PHYSICAL_ADDRESS a = 0;
        EXPECT_EQ(BS->AllocatePages(AllocateAnyPages, EfiLoaderData, pages, &a), EFI_SUCCESS);
        EXPECT_EQ(BS->FreePages(a, pages), EFI_SUCCESS);
        allocs.clear();
        frees.clear();
        return a;
    }

    fake::Firmware fw;
    std::vector<uint64_t> allocs;
    std::vector<std::pair<uint64_t, uint64_t>> frees;
    bool intercept_frees = false;

    // Releases the one live page allocation (the whole block behind an aligned result).
    fake::PageRange release_whole_block() {
        std::vector<fake::PageRange> live = fw.live_pages();
        EXPECT_EQ(live.size(), 1u);
        if (live.empty())
            return {};
        // Interception has to end first, otherwise this free would only be logged and teardown
        // would report a leak.
        intercept_frees = false;
        EXPECT_EQ(BS->FreePages(live[0].address, live[0].pages), EFI_SUCCESS);
        return live[0];
    }
};

TEST_F(Memory, XmallocIsLoaderDataPool) {
    void *p = xmalloc(24);
    std::vector<fake::PoolBlock> pool = fw.live_pool();
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool[0].ptr, p);
    EXPECT_EQ(pool[0].size, 24u);
    EXPECT_EQ(pool[0].type, EfiLoaderData);
    pool_free(p);
    // Null is accepted and never reaches the firmware, so the count below stays at one.
    pool_free(nullptr);
    EXPECT_EQ(fw.calls(fake::Call::FreePool), 1u);

    uint32_t *a = xnew(uint32_t, 10);
    EXPECT_EQ(fw.live_pool().at(0).size, 40u);
    pool_free(a);
}

TEST_F(Memory, AlignedPagesWithinPageAlignment) {
    // Firmware pages are already aligned to 4096, so any smaller alignment, zero included, asks
    // for exactly the wanted page and trims nothing.
    for (uint32_t alignment : { 0u, 1u, 512u, 4096u }) {
        allocs.clear();
        frees.clear();
        PageBlock b = xmalloc_aligned_pages(AllocateMaxAddress, EfiLoaderData, 1, alignment, UINT32_MAX);
        EXPECT_EQ(allocs, std::vector<uint64_t>{ 1 }) << alignment;
        EXPECT_TRUE(frees.empty()) << alignment;
        EXPECT_EQ(b.n_pages, 1u);
        EXPECT_TRUE(fw.is_page_range(b.addr, 1));
        // The page is freed by hand to prove that address and count match the ledger; the block
        // then gives up ownership so that its destructor doesn't free it again.
        EXPECT_EQ(BS->FreePages(b.addr, b.n_pages), EFI_SUCCESS);
        (void)b.release();
    }
}

TEST_F(Memory, AlignedPagesReturnHeadAndTail) {
    struct Case {
        uint64_t n_pages;
        uint32_t alignment;
        uint64_t offset_pages; // where the firmware's block starts, relative to an aligned address
        uint64_t head, tail;   // pages given back below and above the result
    };
    // Head and tail add up to the alignment in pages. For { 3, 16384, 1, 3, 1 } that is 4, so 7
    // pages are requested; the block starts one page past a boundary, the next boundary is 3 pages
    // on, and 3 + 3 + 1 uses up all 7.
    const Case cases[] = {
        { 1, 8192, 0, 0, 2 },  { 1, 8192, 1, 1, 1 },  { 3, 16384, 0, 0, 4 }, { 3, 16384, 1, 3, 1 },
        { 3, 16384, 2, 2, 2 }, { 3, 16384, 3, 1, 3 }, { 2, 1u << 21, 5, 507, 5 },
    };
    for (const Case &c : cases) {
        // The window must absorb rounding up (under `extra` pages), the offset (under `extra`) and
        // the request itself (`n_pages + extra`), hence three times `extra`.
        uint64_t extra = c.alignment / EFI_PAGE_SIZE;
        // Find an aligned, free window and ask for the block at the chosen offset in it.
        EFI_PHYSICAL_ADDRESS run = free_run(c.n_pages + 3 * extra);
        // Rounds up to the next boundary: 0x5000 with alignment 8192 gives 0x6000. The cast widens
        // the mask before it is inverted; a 32-bit mask would clear the upper half of the address.
        EFI_PHYSICAL_ADDRESS aligned = (run + c.alignment - 1) & ~(uint64_t)(c.alignment - 1);
        EFI_PHYSICAL_ADDRESS start = aligned + c.offset_pages * EFI_PAGE_SIZE;
        EFI_PHYSICAL_ADDRESS want = c.offset_pages ? aligned + c.alignment : aligned;

        // Set only after free_run, which needs its own free to take effect.
        intercept_frees = true;
        PageBlock b = xmalloc_aligned_pages(AllocateAddress, EfiLoaderData, c.n_pages, c.alignment, start);
        EXPECT_EQ(allocs, std::vector<uint64_t>{ c.n_pages + extra });
        EXPECT_EQ(b.addr, want);
        EXPECT_EQ(b.addr % c.alignment, 0u);
        EXPECT_EQ(b.n_pages, c.n_pages);

        // The comparison is ordered: head first, then tail, and an empty part must cause no call
        // at all.
        std::vector<std::pair<uint64_t, uint64_t>> expect_frees;
        if (c.head)
            expect_frees.push_back({ start, c.head });
        if (c.tail)
            expect_frees.push_back({ want + c.n_pages * EFI_PAGE_SIZE, c.tail });
        EXPECT_EQ(frees, expect_frees) << c.n_pages << " pages aligned to " << c.alignment;
        EXPECT_TRUE(fw.errors().empty()) << fw.ledger_report();

        // The trims never reached the ledger, so it still holds the full block, which must go back
        // in one piece; `b` is then released because its range is already gone.
        fake::PageRange block = release_whole_block();
        EXPECT_EQ(block.address, start);
        EXPECT_EQ(block.pages, c.n_pages + extra);
        (void)b.release();
        allocs.clear();
        frees.clear();
    }
}

TEST_F(Memory, TryVariantsReportInsteadOfHalting) {
    // A non-null start value shows that the failing call itself clears the pointer.
    void *p = (void *)1;
    EXPECT_EQ(try_malloc_multiply(SIZE_MAX / 2, 3, &p), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(fw.calls(fake::Call::AllocatePool), 0u) << "no truncated allocation";

    // An armed failure covers one call: the allocation after this one succeeds without a reset.
    fw.fail(fake::Call::AllocatePool, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(try_malloc(16, &p), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(p, nullptr);

    ASSERT_EQ(try_malloc_multiply(4, 8, &p), EFI_SUCCESS);
    EXPECT_EQ(fw.live_pool().at(0).size, 32u);
    pool_free(p);

    // A block already held is given back before the out-parameter is cleared.
    PageBlock b = xmalloc_pages(AllocateAnyPages, EfiLoaderData, 1, 0);
    // The firmware's own status is not passed on: EFI_NOT_FOUND comes back as
    // EFI_OUT_OF_RESOURCES.
    fw.fail(fake::Call::AllocatePages, EFI_NOT_FOUND);
    EXPECT_EQ(try_malloc_pages(AllocateAnyPages, EfiLoaderData, 1, 0, &b), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(b.addr, 0u);
    EXPECT_EQ(b.n_pages, 0u);

    // 12288 is three pages but not a power of two; here it is a reported error, where the fatal
    // variant halts.
    EXPECT_EQ(try_malloc_aligned_pages(AllocateAnyPages, EfiLoaderData, 1, 12288, 0, &b), EFI_INVALID_PARAMETER);
    fw.fail(fake::Call::AllocatePages, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(try_malloc_aligned_pages(AllocateAnyPages, EfiLoaderData, 1, 8192, 0, &b), EFI_OUT_OF_RESOURCES);
    // Two pages are added for the alignment, and SIZE_MAX + 2 would wrap to 1, a request that
    // could succeed with far too little memory.
    EXPECT_EQ(try_malloc_aligned_pages(AllocateAnyPages, EfiLoaderData, SIZE_MAX, 8192, 0, &b),
              EFI_OUT_OF_RESOURCES);

    allocs.clear();
    frees.clear();
    intercept_frees = true;
    // 65536 is 16 pages, so 18 are requested. The fake picks the position, so only the sum of the
    // trims is fixed, at 16, not how it splits.
    ASSERT_EQ(try_malloc_aligned_pages(AllocateMaxAddress, EfiLoaderData, 2, 65536, UINT32_MAX, &b), EFI_SUCCESS);
    EXPECT_EQ(allocs, std::vector<uint64_t>{ 18 });
    EXPECT_EQ(b.addr % 65536, 0u);
    EXPECT_EQ(b.n_pages, 2u);
    uint64_t given_back = 0;
    for (auto &f : frees)
        given_back += f.second;
    EXPECT_EQ(given_back, 16u);
    fake::PageRange block = release_whole_block();
    EXPECT_GE(b.addr, block.address);
    EXPECT_LE(b.addr + 2 * EFI_PAGE_SIZE, block.address + block.pages * EFI_PAGE_SIZE);
    (void)b.release();
}

TEST_F(Memory, ExplicitBzero) {
    uint8_t buf[33];
    memset(buf, 0x5a, sizeof(buf));
    // Clears bytes 1 to 31; bytes 0 and 32 act as guards against writing outside the range.
    explicit_bzero_safe(buf + 1, 31);
    EXPECT_EQ(buf[0], 0x5a);
    EXPECT_EQ(buf[32], 0x5a);
    for (size_t i = 1; i < 32; i++)
        EXPECT_EQ(buf[i], 0) << i;
    // A null pointer must be tolerated even with a non-zero length.
    explicit_bzero_safe(nullptr, 10);
}

// ---------------------------------------------------------------- fatal paths

using MemoryDeath = Memory;

TEST_F(MemoryDeath, AllocationFailures) {
    fw.fail(fake::Call::AllocatePool, EFI_OUT_OF_RESOURCES);
    // The message quotes the asserted expression word for word, so renaming a variable in it
    // breaks this match; the line number is left open.
    EXPECT_EXIT(xmalloc(8), testing::ExitedWithCode(fake::kHaltExitCode),
                testing::ContainsRegex("kelvarn-boot: Assertion 'BS->AllocatePool\\(EfiLoaderData, size, &p\\) "
                                       "== EFI_SUCCESS' failed at src/boot/util\\.cpp:[0-9]+@xmalloc, halting\\."));
    fw.clear_failures();

    // Each statement uses up the failure only in its child process, so arming it once in the
    // parent serves all three checks below.
    fw.fail(fake::Call::AllocatePages, EFI_OUT_OF_RESOURCES);
    EXPECT_EXIT(xmalloc_pages(AllocateAnyPages, EfiLoaderData, 1, 0), testing::ExitedWithCode(fake::kHaltExitCode),
                testing::ContainsRegex("Assertion 'BS->AllocatePages\\(type, memory_type, n_pages, &addr\\) == "
                                       "EFI_SUCCESS' failed at src/boot/util\\.h:[0-9]+@xmalloc_pages"));
    // Alignment 4096 takes the direct path, while 8192 below takes the one that over-allocates;
    // each has its own assertion.
    EXPECT_EXIT(xmalloc_aligned_pages(AllocateAnyPages, EfiLoaderData, 1, 4096, 0),
                testing::ExitedWithCode(fake::kHaltExitCode),
                HasSubstr("Assertion 'BS->AllocatePages(type, memory_type, n_pages, &aligned) == EFI_SUCCESS' "
                          "failed at src/boot/util.cpp:"));
    EXPECT_EXIT(xmalloc_aligned_pages(AllocateAnyPages, EfiLoaderData, 1, 8192, 0),
                testing::ExitedWithCode(fake::kHaltExitCode),
                HasSubstr("Assertion 'BS->AllocatePages(type, memory_type, total_pages, &addr) == EFI_SUCCESS' "
                          "failed at src/boot/util.cpp:"));
    fw.clear_failures();

    fw.fail(fake::Call::FreePages, EFI_INVALID_PARAMETER);
    // One page at 8192 always leaves two surplus pages, so at least one free is attempted wherever
    // the block starts.
    EXPECT_EXIT(xmalloc_aligned_pages(AllocateAnyPages, EfiLoaderData, 1, 8192, 0),
                testing::ExitedWithCode(fake::kHaltExitCode),
                HasSubstr("Assertion 'BS->FreePages(addr, unaligned_pages) == EFI_SUCCESS' failed at "
                          "src/boot/util.cpp:"));
}

TEST_F(MemoryDeath, SizeOverflowHaltsWithoutAllocating) {
    EXPECT_EXIT(
        {
            // The truncated product would be 0 bytes (the assertion line itself may allocate).
            fw.fail_when(fake::Call::AllocatePool, EFI_OUT_OF_RESOURCES, [](const fake::CallContext &c) {
                // The parent sees only the child's exit code and stderr, so a zero-byte request is
                // reported as text that the matcher rejects.
                if (c.size == 0)
                    fprintf(stderr, "allocated!\n");
                return false;
            });
            xmalloc_multiply(SIZE_MAX / 8 + 1, 8);
        },
        testing::ExitedWithCode(fake::kHaltExitCode),
        testing::AllOf(HasSubstr("Assertion 'MUL_ASSIGN_SAFE(&size, n)' failed at src/boot/util.h:"),
                       HasSubstr("@xmalloc_multiply"), testing::Not(HasSubstr("allocated!"))));
    // The same overflow reached through the element size: 2^61 items of 8 bytes make 2^64, which
    // wraps to 0.
    EXPECT_EXIT((void)xnew(uint64_t, UINT64_C(1) << 61), testing::ExitedWithCode(fake::kHaltExitCode),
                HasSubstr("MUL_ASSIGN_SAFE(&size, n)"));
}

TEST_F(MemoryDeath, AlignmentMustBePowerOfTwo) {
    // 12288 is 0x3000, with two bits set, so rounding with a mask of alignment - 1 would not give
    // its multiples.
    EXPECT_EXIT(xmalloc_aligned_pages(AllocateAnyPages, EfiLoaderData, 1, 12288, 0),
                testing::ExitedWithCode(fake::kHaltExitCode),
                testing::ContainsRegex("Assertion 'ISPOWEROF2\\(alignment\\)' failed at "
                                       "src/boot/util\\.cpp:[0-9]+@xmalloc_aligned_pages"));
}

} // namespace
