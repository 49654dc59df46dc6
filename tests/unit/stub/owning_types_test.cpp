// The owning types against the fake firmware's ledger: each frees or closes exactly once, on
// scope exit, reset and assignment; release() and moves hand the resource on untouched.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "efi-string.h"
#include "efivars.h"
#include "fake-firmware.h"
#include "fake-protocols.h"
#include "file-handle.h"
#include "owned-move.h"
#include "scope-guard.h"
#include "util.h"
#include "wiping-pool-ptr.h"

namespace {

// Exercises owners of pool blocks, pages, file handles and scope-exit actions by watching what
// reaches a fake firmware. The fixture binds the fake to ST, BS and RT, so test allocations and
// the owners' releases land in one ledger. Most tests put owners in an inner block or a callback,
// so their destructors have run by the time the counts are checked. Where the order or contents of
// a release matter, a hook on the free call or the fake's record of freed blocks captures them.
class OwningTypes : public testing::Test {
protected:
    void SetUp() override { fw.bind(ST, BS, RT); }
    // Runs after the test body's locals are destroyed, so owners declared at the top level of a
    // test must have released by now too.
    void TearDown() override { EXPECT_TRUE(fw.leak_free()) << fw.ledger_report(); }

    // Uses EXPECT because gtest's ASSERT macros return without a value and cannot stand in a
    // function that returns one; after a failure the test goes on with whatever p holds.
    void *new_pool(size_t size) {
        void *p = nullptr;
        EXPECT_EQ(BS->AllocatePool(EfiLoaderData, size, &p), EFI_SUCCESS);
        return p;
    }

    // A fixture member outlives the locals of the test body, whose destructors still call into it.
    fake::Firmware fw;
};

TEST_F(OwningTypes, PoolPointerFreesOnceWhereverItEnds) {
    {
        pool_ptr<uint8_t> a((uint8_t *)new_pool(8));
        pool_ptr<uint8_t> b = owned_move(a);
        EXPECT_FALSE(a);
        EXPECT_EQ(fw.live_pool().size(), 1u);
        b.reset((uint8_t *)new_pool(16));   // the first block goes back at once
        EXPECT_EQ(fw.live_pool().size(), 1u);
        // The size tells which block survived: 16 means the 8-byte one was freed, which the count
        // alone would not show.
        EXPECT_EQ(fw.live_pool()[0].size, 16u);
        pool_ptr<uint8_t> c((uint8_t *)new_pool(4));
        c = owned_move(b);                  // c's own block goes back, b's is now c's
        EXPECT_EQ(fw.live_pool().size(), 1u);
        c = owned_move(c);                  // self-assignment keeps the block
        EXPECT_EQ(fw.live_pool().size(), 1u);
    }
    // Three blocks, three frees: 8 bytes at b.reset(), 4 bytes when c takes over b's block, 16
    // bytes when c leaves scope. The emptied a and b add none.
    EXPECT_EQ(fw.calls(fake::Call::FreePool), 3u);

    // out(): the slot of a firmware out-parameter, emptied first.
    pool_ptr<void> p(new_pool(8));
    // p still owns 8 bytes here. Were they not freed before the firmware writes the new pointer
    // into the slot, two blocks would be live below.
    ASSERT_EQ(BS->AllocatePool(EfiLoaderData, 32, p.out()), EFI_SUCCESS);
    ASSERT_EQ(fw.live_pool().size(), 1u);
    EXPECT_EQ(fw.live_pool()[0].size, 32u);

    // release(): still live afterwards, the new owner frees it.
    void *handed_on = p.release();
    EXPECT_FALSE(p);
    EXPECT_EQ(fw.live_pool().size(), 1u);
    // p has given up the block, so without this call the ledger check in TearDown would fail.
    EXPECT_EQ(BS->FreePool(handed_on), EFI_SUCCESS);
}

TEST_F(OwningTypes, PageBlockFreesItsExactRange) {
    std::vector<std::pair<uint64_t, uint64_t>> frees;
    // Used as an observer, not to inject a failure: the predicate notes each FreePages call and
    // returns false, which lets it go ahead.
    fw.fail_when(fake::Call::FreePages, EFI_SUCCESS, [&](const fake::CallContext &c) {
        // For FreePages the size is a number of pages, not bytes: the checks below compare it with
        // 3 and 2.
        frees.push_back({ c.address, c.size });
        return false;
    });
    // The addresses are copied out because the blocks are emptied by moves before the recorded
    // frees are compared.
    EFI_PHYSICAL_ADDRESS first = 0, second = 0;
    {
        PageBlock a = xmalloc_pages(AllocateAnyPages, EfiLoaderData, 3, 0);
        first = a.addr;
        PageBlock b;
        b = owned_move(a);
        EXPECT_EQ(a.n_pages, 0u);
        EXPECT_EQ(b.n_pages, 3u);
        PageBlock c = xmalloc_pages(AllocateAnyPages, EfiLoaderData, 2, 0);
        second = c.addr;
        EXPECT_EQ(c.bytes(), (uint8_t *)(uintptr_t)c.addr);
        EXPECT_EQ(c.size(), 2u * EFI_PAGE_SIZE);
        b = owned_move(c);   // the three pages go back now
        ASSERT_EQ(frees.size(), 1u);
        // Address and count must both be the old block's: b gives back 3 pages although the block
        // it is taking over has 2.
        EXPECT_EQ(frees[0], std::make_pair(first, uint64_t{ 3 }));
    }
    // At the end of the scope only b still holds pages, the two that came from c, so one more free
    // is recorded.
    ASSERT_EQ(frees.size(), 2u);
    EXPECT_EQ(frees[1], std::make_pair(second, uint64_t{ 2 }));

    // Released pages stay allocated; an empty block frees nothing.
    PageBlock kept = xmalloc_pages(AllocateAnyPages, EfiLoaderData, 1, 0);
    EFI_PHYSICAL_ADDRESS address = kept.release();
    EXPECT_FALSE(kept);
    kept.reset();
    EXPECT_TRUE(fw.is_page_range(address, 1));
    EXPECT_EQ(frees.size(), 2u);
    // This free passes through the hook as well, so the count of 2 has to be checked before it.
    EXPECT_EQ(BS->FreePages(address, 1), EFI_SUCCESS);
}

TEST_F(OwningTypes, WipingPoolPointerZeroesBeforeFreeing) {
    // What each freed block held at the moment of its free.
    std::vector<std::vector<uint8_t>> freed;
    // Gives the hook each watched block's length. Both vectors are declared ahead of the owners
    // and so outlive them; the last owner is destroyed at the end of the test and its free still
    // runs the hook.
    std::vector<std::pair<void *, size_t>> blocks;
    fw.fail_when(fake::Call::FreePool, EFI_SUCCESS, [&](const fake::CallContext &c) {
        // Frees of blocks that are not listed pass by unrecorded, so freed holds watched blocks
        // only.
        for (auto &b : blocks)
            if (b.first == (void *)(uintptr_t)c.address)
                freed.emplace_back((uint8_t *)b.first, (uint8_t *)b.first + b.second);
        return false;
    });

    uint8_t *secret = (uint8_t *)new_pool(24);
    // A non-zero fill, so that zeros seen at the free can only come from the wipe.
    std::memset(secret, 0x5c, 24);
    blocks.push_back({ secret, 24 });
    {
        wiping_pool_ptr<uint8_t> owner(secret, 24);
        EXPECT_EQ(owner.size(), 24u);
        wiping_pool_ptr<uint8_t> moved = owned_move(owner);
        EXPECT_EQ(owner.size(), 0u);
    }
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0], std::vector<uint8_t>(24, 0));

    // Filled whole by a routine that produces a secret: the size it wipes comes with the pointer.
    fw.set_var(u"Token", LOADER_VENDOR_GUID, 6, std::vector<uint8_t>(8, 0x33));
    wiping_pool_ptr<void> token;
    ASSERT_EQ(efivar_get_secret(&LOADER_VENDOR_GUID, u"Token", &token), EFI_SUCCESS);
    EXPECT_EQ(token.size(), 8u);
    // Listed only now because the address is not known until the call has filled token.
    blocks.push_back({ token.get(), 8 });
    token.reset();
    ASSERT_EQ(freed.size(), 2u);
    EXPECT_EQ(freed[1], std::vector<uint8_t>(8, 0));

    // reset() with the block already held keeps it (and wipes nothing yet).
    uint8_t *kept = (uint8_t *)new_pool(4);
    std::memset(kept, 0x77, 4);
    wiping_pool_ptr<uint8_t> again(kept, 4);
    again.reset(kept, 4);
    // ASSERT, so that the next line does not read a block that has been freed.
    ASSERT_TRUE(fw.is_pool(kept));
    EXPECT_EQ(kept[0], 0x77);
    EXPECT_EQ(freed.size(), 2u);
}

// Handing an owner what it already holds changes nothing: no free, no dangling pointer.
TEST_F(OwningTypes, OwnersKeepWhatTheyAreHandedAgain) {
    pool_ptr<uint8_t> p((uint8_t *)new_pool(8));
    uint8_t *held = p.get();
    p.reset(held);
    EXPECT_EQ(p.get(), held);
    EXPECT_TRUE(fw.is_pool(held));
    EXPECT_EQ(fw.calls(fake::Call::FreePool), 0u);

    string_array names;
    ASSERT_EQ(names.add(u"a"), EFI_SUCCESS);
    ASSERT_EQ(names.add(u"b"), EFI_SUCCESS);
    // Taking from itself must neither free the array nor clear it: the count, the items block and
    // the second string are checked afterwards.
    names.take(names);
    ASSERT_EQ(names.n, 2u);
    EXPECT_TRUE(fw.is_pool(names.items));
    EXPECT_EQ(std::u16string((const char16_t *)names.items[1]), u"b");

    string_array other;
    other.take(names);
    EXPECT_EQ(names.items, nullptr);
    EXPECT_EQ(other.n, 2u);
}

// Every owner handed the resource it already holds, by reset() or by assignment (itself, or a
// second owner of the same resource): it still holds it, and it is released once at scope exit, a
// secret wiped whole.
TEST_F(OwningTypes, ResetAndAssignmentWithTheirOwnResource) {
    fake::FileSystem fs{ fw };
    fs.add_file(u"\\a.txt", "a");
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume = fs.protocol();
    // Makes the fake keep the bytes of freed blocks, which the loop below inspects for the rows
    // that hold a secret.
    fw.record_freed_pool = true;

    auto block = [&] { return (uint8_t *)new_pool(8); };
    auto secret = [&] {
        auto *p = (uint8_t *)new_pool(16);
        std::memset(p, 0x5c, 16);
        return p;
    };
    auto root = [&] {
        EFI_FILE_PROTOCOL *f = nullptr;
        EXPECT_EQ(volume->OpenVolume(volume, &f), EFI_SUCCESS);
        return f;
    };
    auto pages = [&] { return xmalloc_pages(AllocateAnyPages, EfiLoaderData, 2, 0); };

    // Each row's owner is a local of run, so its scope exit is the return from run.
    struct Row {
        const char *name;
        bool secret;
        std::function<void()> run;   // makes the owner, hands it its own resource, checks it is held
    };
    const Row rows[] = {
        { "pool_ptr reset", false, [&] {
              pool_ptr<uint8_t> p(block());
              p.reset(p.get());
              EXPECT_TRUE(fw.is_pool(p.get()));
          } },
        { "pool_ptr self-assignment", false, [&] {
              pool_ptr<uint8_t> p(block());
              p = owned_move(p);
              EXPECT_TRUE(fw.is_pool(p.get()));
          } },
        { "pool_ptr assigned its own block", false, [&] {
              pool_ptr<uint8_t> p(block());
              // For this statement two owners hold one block. The assignment must leave the
              // temporary with nothing to free, or its destructor would take away the block p
              // keeps.
              p = pool_ptr<uint8_t>(p.get());
              EXPECT_TRUE(fw.is_pool(p.get()));
          } },
        { "file_handle reset", false, [&] {
              file_handle f(root());
              f.reset(f.get());
              EXPECT_EQ(fs.open_handles(), 1u);
          } },
        { "file_handle self-assignment", false, [&] {
              file_handle f(root());
              f = owned_move(f);
              EXPECT_EQ(fs.open_handles(), 1u);
          } },
        { "file_handle assigned its own handle", false, [&] {
              file_handle f(root());
              f = file_handle(f.get());
              EXPECT_EQ(fs.open_handles(), 1u);
          } },
        { "PageBlock self-assignment", false, [&] {
              PageBlock b = pages();
              b = owned_move(b);
              EXPECT_TRUE(fw.is_page_range(b.addr, 2));
          } },
        { "PageBlock assigned its own pages", false, [&] {
              PageBlock b = pages();
              b = PageBlock{ b.addr, b.n_pages };
              EXPECT_TRUE(fw.is_page_range(b.addr, 2));
              // The count has to survive along with the address, since the pages are given back by
              // both.
              EXPECT_EQ(b.n_pages, 2u);
          } },
        { "wiping_pool_ptr reset with size 0", true, [&] {
              wiping_pool_ptr<uint8_t> w(secret(), 16);
              w.reset(w.get(), 0);
              EXPECT_TRUE(fw.is_pool(w.get()));
              // The size given for a block already held is ignored: had 0 replaced 16, the
              // destructor would wipe nothing and the check on the freed bytes would fail.
              EXPECT_EQ(w.size(), 16u);
          } },
        { "wiping_pool_ptr reset with its size", true, [&] {
              wiping_pool_ptr<uint8_t> w(secret(), 16);
              w.reset(w.get(), 16);
              // The last byte still holds the fill, so the reset did not wipe the block early.
              EXPECT_EQ(w[15], 0x5c);
          } },
        { "wiping_pool_ptr self-assignment", true, [&] {
              wiping_pool_ptr<uint8_t> w(secret(), 16);
              w = owned_move(w);
              EXPECT_EQ(w.size(), 16u);
          } },
        { "wiping_pool_ptr assigned its own block", true, [&] {
              wiping_pool_ptr<uint8_t> w(secret(), 16);
              // Combines both hazards: a second owner of the same block, and one that claims size
              // 0. Pointer and size 16 must both remain.
              w = wiping_pool_ptr<uint8_t>(w.get(), 0);
              EXPECT_TRUE(fw.is_pool(w.get()));
              EXPECT_EQ(w.size(), 16u);
          } },
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Sums the three kinds of release, so one check serves pool, page and file rows and also
        // catches a release of the wrong kind.
        auto releases = [&] {
            return fw.calls(fake::Call::FreePool) + fw.calls(fake::Call::FreePages) + fw.calls(fake::Call::FileClose);
        };
        // The call counters run on across rows, so each row is judged by the difference: 0 would
        // be a leak, 2 a double release.
        const uint64_t before = releases();
        // Emptied per row, so that entry 0 below is this row's block.
        fw.freed_pool_blocks.clear();
        fw.clear_errors();   // each row answers for its own
        r.run();
        EXPECT_EQ(releases() - before, 1u) << "released once, at scope exit";
        EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
        EXPECT_TRUE(fs.all_closed()) << fs.open_report();
        if (r.secret) {
            ASSERT_EQ(fw.freed_pool_blocks.size(), 1u);
            EXPECT_EQ(fw.freed_pool_blocks[0].bytes, std::vector<uint8_t>(16, 0)) << "wiped whole before the free";
        }
    }
}

TEST_F(OwningTypes, FileHandleClosesOnce) {
    fake::FileSystem fs{ fw };
    fs.add_file(u"\\a.txt", "a");
    fs.add_file(u"\\b.txt", "b");
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume = fs.protocol();
    {
        file_handle root;
        ASSERT_EQ(volume->OpenVolume(volume, root.out()), EFI_SUCCESS);
        file_handle a, b;
        ASSERT_EQ(root->Open(root.get(), a.out(), (CHAR16 *)u"\\a.txt", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
        ASSERT_EQ(root->Open(root.get(), b.out(), (CHAR16 *)u"\\b.txt", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
        EXPECT_EQ(fs.open_handles(), 3u);
        a = owned_move(b);   // a.txt closes now
        // What remains is root and the handle to b.txt, now held by a.
        EXPECT_EQ(fs.open_handles(), 2u);
        file_handle moved = owned_move(a);
        EXPECT_FALSE(a);
        EXPECT_EQ(fs.open_handles(), 2u);
    }
    EXPECT_TRUE(fs.all_closed()) << fs.open_report();

    file_handle root;
    ASSERT_EQ(volume->OpenVolume(volume, root.out()), EFI_SUCCESS);
    EFI_FILE_PROTOCOL *handed_on = root.release();
    // After release() the owner is empty, so this closes nothing and the handle stays open until
    // the explicit Close below.
    root.reset();
    EXPECT_EQ(fs.open_handles(), 1u);
    EXPECT_EQ(handed_on->Close(handed_on), EFI_SUCCESS);
}

TEST_F(OwningTypes, ScopeGuardRunsUnlessDismissed) {
    int runs = 0;
    {
        scope_guard undo{ [&] { runs++; } };
        scope_guard kept{ [&] { runs += 10; } };
        kept.dismiss();
    }
    // The two increments tell the guards apart: 1 means only undo ran, 11 that the dismissal had
    // no effect, 2 that undo ran twice.
    EXPECT_EQ(runs, 1);
}

} // namespace
