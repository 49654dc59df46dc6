// The unpacking core: zstd decompression of the payload, ELF segment layout in place, relocation,
// and the unpacking side's bump heap.
//
// The decompressed data is the kernel proper's ELF file followed by its relocation lists:
//   u32 0, 64-bit entries..., u32 0, 32-bit entries...   (the last entry ends the data)
// read from the end backwards. An entry is the low half of a link-time virtual address; sign-
// extended and biased by RELOCATION_ENTRY_BIAS it is the place's offset in the laid-out image.
#include "unpack.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include "boot-string.h"
#include "early-console.h"
#include "image-constants.h"

// ---------------------------------------------------------------- the bump heap
boot_heap_state boot_heap;
alignas(16) uint8_t boot_heap_area[BOOT_HEAP_SIZE];

void *heap_alloc(int32_t size) {
    // A heap that was never set up has no memory (rather than handing out blocks at address 0).
    if (size < 0 || !boot_heap.start)
        return nullptr;
    if (!boot_heap.next)
        boot_heap.next = boot_heap.start;
    const uintptr_t block = (boot_heap.next + 7) & ~(uintptr_t)7;
    boot_heap.next = block + (uint32_t)size;
    if (boot_heap.end && boot_heap.next >= boot_heap.end)
        return nullptr;
    boot_heap.live++;
    return (void *)block;
}

void heap_release(void *) {
    if (--boot_heap.live == 0)
        boot_heap.next = boot_heap.start;
}

// ---------------------------------------------------------------- zstd errors
static_assert(ZSTD_error_prefix_unknown == 10 && ZSTD_error_corruption_detected == 20 &&
              ZSTD_error_checksum_wrong == 22 && ZSTD_error_memory_allocation == 64 &&
              ZSTD_error_dstSize_tooSmall == 70);

int report_zstd_error(size_t result, unpack_error_fn error) {
    const char *message;
    switch ((uint32_t)(0 - result)) {
    case ZSTD_error_memory_allocation:
        message = "ZSTD decompressor ran out of memory";
        break;
    case ZSTD_error_prefix_unknown:
        message = "Input is not in the ZSTD format (wrong magic bytes)";
        break;
    case ZSTD_error_corruption_detected:
    case ZSTD_error_checksum_wrong:
    case ZSTD_error_dstSize_tooSmall:
        message = "ZSTD-compressed data is corrupt";
        break;
    default:
        message = "ZSTD-compressed data is probably corrupt";
        break;
    }
    error(message);
    return -1;
}

// ---------------------------------------------------------------- ELF layout and relocation
namespace {

constexpr uint32_t ELF_HEADER_SIZE = 64;
constexpr uint32_t PROGRAM_HEADER_SIZE = 56;
constexpr uint32_t PT_LOAD = 1;

// Unaligned little-endian field access (the decompressed data carries no alignment promise).
template <typename T> T load(const uint8_t *p) {
    T v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
template <typename T> void store(uint8_t *p, T v) { __builtin_memcpy(p, &v, sizeof v); }

// `length` bytes at `offset` lie inside `size` bytes.
bool range_inside(uint64_t offset, uint64_t length, uint64_t size) {
    return offset <= size && length <= size - offset;
}

// Applies one relocation list, reading entries backwards from `*at` (an offset into the data) to
// its zero terminator; leaves `*at` on the terminator.
template <typename Field>
void relocate_list(uint8_t *output, int64_t *at, uint64_t limit, uint64_t capacity, uint64_t delta,
                   const char *outside_message) {
    for (;; *at -= 4) {
        if (*at < 0)
            boot_fatal("Relocation list has no end\n");
        const uint32_t entry = load<uint32_t>(output + *at);
        if (!entry)
            return;
        const int64_t site = RELOCATION_ENTRY_BIAS + (int64_t)(int32_t)entry;
        if (site < 0 || (uint64_t)site > limit || !range_inside((uint64_t)site, sizeof(Field), capacity))
            boot_fatal(outside_message);
        store<Field>(output + site, (Field)(load<Field>(output + site) + (Field)delta));
    }
}

}  // namespace

int64_t unpack_and_place(const unpack_source &source, uint8_t *output, uint64_t virt, unpack_error_fn error) {
    if (!boot_heap.start) {
        boot_heap.start = (uintptr_t)boot_heap_area;
        boot_heap.end = boot_heap.start + BOOT_HEAP_SIZE;
    }

    // The decompression context lives on the heap: the library itself never allocates.
    const size_t context_size = ZSTD_estimateDCtxSize();
    void *context_block = heap_alloc((int32_t)context_size);
    if (!context_block) {
        error("Out of memory while allocating zstd_dctx");
        return -1;
    }
    ZSTD_DCtx *context = ZSTD_initStaticDCtx(context_block, context_size);
    if (!context) {
        error("Out of memory while allocating zstd_dctx");
        heap_release(context_block);
        return -1;
    }
    // The frame's own size keeps the size trailer away from the decoder.
    const size_t frame_size = ZSTD_findFrameCompressedSize(source.payload, source.input_length);
    if (ZSTD_isError(frame_size)) {
        report_zstd_error(frame_size, error);
        heap_release(context_block);
        return -1;
    }
    const size_t produced = ZSTD_decompressDCtx(context, output, source.output_length, source.payload, frame_size);
    if (ZSTD_isError(produced)) {
        report_zstd_error(produced, error);
        heap_release(context_block);
        return -1;
    }
    heap_release(context_block);
    if (produced != source.output_length)
        boot_fatal("Decompressed kernel has the wrong size");

    const uint64_t data_size = source.output_length;
    uint64_t capacity = data_size > source.memory_size ? data_size : source.memory_size;
    capacity = (capacity + KERNEL_SEGMENT_ALIGN - 1) & ~(KERNEL_SEGMENT_ALIGN - 1);

    // The first segment goes to the start of the buffer: keep the header and the program headers
    // aside before anything moves.
    uint8_t header[ELF_HEADER_SIZE];
    if (data_size < ELF_HEADER_SIZE)
        boot_fatal("Kernel is not a valid ELF file");
    mem_copy(header, output, ELF_HEADER_SIZE);
    if (header[0] != 0x7f || header[1] != 'E' || header[2] != 'L' || header[3] != 'F')
        boot_fatal("Kernel is not a valid ELF file");
    const uint64_t entry = load<uint64_t>(header + 0x18);
    const uint64_t phoff = load<uint64_t>(header + 0x20);
    const uint32_t phnum = load<uint16_t>(header + 0x38);
    const uint32_t table_size = phnum * PROGRAM_HEADER_SIZE;

    uint8_t *phdrs = (uint8_t *)heap_alloc((int32_t)table_size);
    if (!phdrs)
        boot_fatal("Failed to allocate space for phdrs");
    if (!range_inside(phoff, table_size, data_size))
        boot_fatal("Kernel is not a valid ELF file");
    mem_copy(phdrs, output + phoff, table_size);

    for (uint32_t i = 0; i < phnum; i++) {
        const uint8_t *ph = phdrs + (size_t)i * PROGRAM_HEADER_SIZE;
        if (load<uint32_t>(ph) != PT_LOAD)
            continue;
        if ((uint32_t)load<uint64_t>(ph + 0x30) & (KERNEL_SEGMENT_ALIGN - 1))
            boot_fatal("Alignment of LOAD segment isn't multiple of 2MB");
        const uint64_t offset = load<uint64_t>(ph + 0x08);
        const uint64_t paddr = load<uint64_t>(ph + 0x18);
        const uint64_t filesz = load<uint64_t>(ph + 0x20);
        const uint64_t dest = paddr - KERNEL_PREFERRED_ADDRESS;
        if (!range_inside(offset, filesz, data_size) || paddr < KERNEL_PREFERRED_ADDRESS ||
            !range_inside(dest, filesz, capacity))
            boot_fatal("LOAD segment outside of the kernel image");
        mem_move(output + dest, output + offset, filesz);
    }
    heap_release(phdrs);

    const int64_t result = (int64_t)(entry - KERNEL_PREFERRED_ADDRESS);
    const uint64_t delta = virt - KERNEL_PREFERRED_ADDRESS;
    if (!delta)
        return result;

    int64_t at = (int64_t)data_size - 4;
    relocate_list<uint32_t>(output, &at, source.relocation_limit, capacity, delta,
                            "32-bit relocation outside of kernel!\n");
    at -= 4;
    relocate_list<uint64_t>(output, &at, source.relocation_limit, capacity, delta,
                            "64-bit relocation outside of kernel!\n");
    return result;
}

int64_t unpack_and_place_kernel(uint8_t *output, uint64_t virt, unpack_error_fn error) {
    const unpack_source source = {compressed_kernel_payload, payload_input_length, payload_output_length,
                                  kernel_memory_size, kernel_relocation_limit};
    return unpack_and_place(source, output, virt, error);
}

#if KELVARN_HOST
// A host build carries no payload: these empty stand-ins let every host program link; a test that
// wants a payload of its own passes an unpack_source, or defines the constants itself.
// The numbers are defined in assembly: a C++ definition with an initializer lets the compiler fold
// its value into this file's own uses, and a test's definitions would never be read.
extern "C" {
__attribute__((weak)) const uint8_t compressed_kernel_payload[4] = {};
}
asm(".pushsection .rodata\n"
    ".balign 8\n"
    ".weak payload_input_length\n payload_input_length: .long 0\n"
    ".weak payload_output_length\n payload_output_length: .long 0\n"
    ".weak kernel_memory_size\n kernel_memory_size: .quad 0\n"
    ".weak kernel_relocation_limit\n kernel_relocation_limit: .quad 0\n"
    ".popsection");
#endif
