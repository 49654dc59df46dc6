// The descriptor-table copy of the 32-bit entry: the selector of the appended 64-bit code
// descriptor, the copy's limit and its place below the entry frame, computed by the very
// instruction sequences the entry assembles (descriptor-copy-host.S).
#include <gtest/gtest.h>

#include <stdint.h>

#include "descriptor-copy.h"
#include "paging-levels.h"

extern "C" uint32_t descriptor_copy_size(uint32_t limit);
extern "C" uint32_t descriptor_copy_base(uint32_t frame, uint32_t size);
extern "C" uint32_t descriptor_copy_limit(uint32_t size);
extern "C" uint32_t descriptor_copy_fits(uint32_t size);

namespace {

TEST(DescriptorCopy, SelectorAndLimitOfTheAppendedDescriptor) {
    struct Case {
        uint32_t limit;           // the firmware's table limit
        uint32_t selector;        // of the appended descriptor = bytes copied
        uint32_t new_limit;
    };
    const Case cases[] = {
        {0x27, 0x28, 0x2f},       // five descriptors
        {0x07, 0x08, 0x0f},       // the null descriptor only
        {0x2b, 0x28, 0x2f},       // a partial last descriptor is not copied
        {0x2e, 0x28, 0x2f},
        {0x47, 0x48, 0x4f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.limit);
        const uint32_t size = descriptor_copy_size(c.limit);
        EXPECT_EQ(size, c.selector);
        EXPECT_EQ(descriptor_copy_limit(size), c.new_limit);
    }
}

TEST(DescriptorCopy, CopyLiesBelowTheFrameOnSixteenBytes) {
    for (uint32_t frame : {0x7ff00u, 0x7ff0cu, 0x7ff08u, 0xfffffff0u}) {
        for (uint32_t limit : {0x07u, 0x27u, 0x2bu, 0x3ffu}) {
            SCOPED_TRACE(testing::Message() << "frame " << std::hex << frame << " limit " << limit);
            const uint32_t size = descriptor_copy_size(limit);
            const uint32_t base = descriptor_copy_base(frame, size);
            EXPECT_EQ(base % 16, 0u);
            // The copy and the appended descriptor end at or below the frame, less than 16
            // bytes under it.
            EXPECT_LE(uint64_t(base) + size + 8, frame);
            EXPECT_LT(frame - (base + size + 8), 16u);
        }
    }
}

// At the limits: a table of 64 KiB (limit 0xffff) would give the appended descriptor selector
// 0x10000, truncated to the null selector, and limits 0xfff7-0xfffe would put 64 KiB on the
// firmware's stack. The entries take a table only when the copy fits its room, and every table
// they take gives a selector and a limit that fit 16 bits.
TEST(DescriptorCopy, TablesTooLargeToExtendAreRefused) {
    struct Case {
        uint32_t limit;
        bool fits;
    };
    const Case cases[] = {
        {0xffff, false}, {0xfffe, false}, {0xfff8, false}, {0xfff7, false}, {0xfff0, false},
        {DESCRIPTOR_COPY_ROOM, false},  {DESCRIPTOR_COPY_ROOM - 1, false},   // 0x8000 bytes + 8
        {DESCRIPTOR_COPY_ROOM - 2, true}, {DESCRIPTOR_COPY_ROOM - 9, true},  // 0x7ff8 bytes + 8
        {0x47, true},                   {0x00, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(descriptor_copy_fits(descriptor_copy_size(c.limit)), c.fits ? 1u : 0u) << std::hex << c.limit;
    for (uint32_t limit = 0; limit <= 0xffff; limit++) {
        const uint32_t size = descriptor_copy_size(limit);
        ASSERT_EQ(descriptor_copy_fits(size), size + 8 <= DESCRIPTOR_COPY_ROOM ? 1u : 0u) << limit;
        if (descriptor_copy_fits(size)) {
            ASSERT_LE(size, 0xfff8u) << limit;                      // the selector
            ASSERT_LE(descriptor_copy_limit(size), 0xffffu) << limit;   // the new limit
        }
    }
}

TEST(DescriptorCopy, AppendedDescriptorIsTheTrampolinesSixtyFourBitCode) {
    const uint64_t descriptor =
        uint64_t(DESCRIPTOR_COPY_CODE64_HIGH) << 32 | uint32_t(DESCRIPTOR_COPY_CODE64_LOW);
    EXPECT_EQ(descriptor, trampoline_gdt[2]);
}

}  // namespace
