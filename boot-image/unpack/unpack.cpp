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
#if defined(__has_feature) && __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#endif
#include "image-constants.h"
#include "unaligned-load.h"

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
template <typename T> T load(const uint8_t *p) { return load_unaligned<T>(p); }
template <typename T> void store(uint8_t *p, T v) { __builtin_memcpy(p, &v, sizeof v); }

// XMM6-XMM15 are preserved registers of the firmware's calling convention, and the decoder (built
// with SSE, see boot-image/CMakeLists.txt) may use them: they are kept across it, so that the EFI
// path can still return to the firmware after a failed unpacking.
struct preserved_xmm {
    uint8_t bytes[10 * 16];
};
void save_xmm(preserved_xmm *saved) {
#if defined(__x86_64__)
    asm volatile("movdqu %%xmm6, 0x00(%0)\n\tmovdqu %%xmm7, 0x10(%0)\n\tmovdqu %%xmm8, 0x20(%0)\n\t"
                 "movdqu %%xmm9, 0x30(%0)\n\tmovdqu %%xmm10, 0x40(%0)\n\tmovdqu %%xmm11, 0x50(%0)\n\t"
                 "movdqu %%xmm12, 0x60(%0)\n\tmovdqu %%xmm13, 0x70(%0)\n\tmovdqu %%xmm14, 0x80(%0)\n\t"
                 "movdqu %%xmm15, 0x90(%0)"
                 :
                 : "r"(saved->bytes)
                 : "memory");
#else
    (void)saved;
#endif
}
void restore_xmm(const preserved_xmm *saved) {
#if defined(__x86_64__)
    asm volatile("movdqu 0x00(%0), %%xmm6\n\tmovdqu 0x10(%0), %%xmm7\n\tmovdqu 0x20(%0), %%xmm8\n\t"
                 "movdqu 0x30(%0), %%xmm9\n\tmovdqu 0x40(%0), %%xmm10\n\tmovdqu 0x50(%0), %%xmm11\n\t"
                 "movdqu 0x60(%0), %%xmm12\n\tmovdqu 0x70(%0), %%xmm13\n\tmovdqu 0x80(%0), %%xmm14\n\t"
                 "movdqu 0x90(%0), %%xmm15"
                 :
                 : "r"(saved->bytes)
                 // Declared, so that no build (the host's, with SSE) keeps a value of its own there.
                 : "memory", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14",
                   "xmm15");
#else
    (void)saved;
#endif
}

// Moves a segment as mem_move does, byte for byte the same result. A forward move (down, or into
// memory it does not overlap) goes through the processor's string move in 8-byte words, much
// quicker than a loop on general registers for the tens of megabytes of a kernel; a destination
// within 64 bytes below the source, or one overlapping it from above, is left to mem_move.
void move_segment(uint8_t *dst, const uint8_t *src, uint64_t n) {
#if defined(__x86_64__)
    const uintptr_t d = (uintptr_t)dst, s = (uintptr_t)src;
    const bool forward = d <= s ? (s - d >= 64 || s - d >= n) : d - s >= n;
    if (forward && n >= 64) {
#if defined(__has_feature) && __has_feature(address_sanitizer)
        // The sanitiser does not see into the string move: it checks both ranges here.
        if (__asan_region_is_poisoned(dst, n) || __asan_region_is_poisoned(const_cast<uint8_t *>(src), n))
            __builtin_trap();
#endif
        uint64_t words = n / 8, bytes = n % 8;
        asm volatile("rep movsq\n\t"
                     "mov %[bytes], %%rcx\n\t"
                     "rep movsb"
                     : "+D"(dst), "+S"(src), "+c"(words)
                     : [bytes] "r"(bytes)
                     : "memory");
        return;
    }
#endif
    mem_move(dst, src, n);
}

// `length` bytes at `offset` lie inside `size` bytes.
bool range_inside(uint64_t offset, uint64_t length, uint64_t size) {
    return offset <= size && length <= size - offset;
}

// [a, a + n) and [b, b + m) share a byte; both lie inside the buffer (no sum wraps).
bool ranges_overlap(uint64_t a, uint64_t n, uint64_t b, uint64_t m) { return n && m && a < b + m && b < a + n; }

// The fields of a loadable program-header entry that the layout uses.
struct load_segment {
    uint64_t offset, dest, filesz;
};
bool load_segment_at(const uint8_t *ph, load_segment *s) {
    if (load<uint32_t>(ph) != PT_LOAD)
        return false;
    *s = {load<uint64_t>(ph + 0x08), load<uint64_t>(ph + 0x18) - KERNEL_PREFERRED_ADDRESS, load<uint64_t>(ph + 0x20)};
    return true;
}

// A cache hint. PREFETCHT0 is in every x86-64 processor and needs no SSE state enabled; the
// compiler leaves its own prefetch out of code built for general registers only.
inline void prefetch(const void *p) {
#if defined(__x86_64__)
    asm volatile("prefetcht0 %0" : : "m"(*(const uint8_t *)p));
#else
    (void)p;
#endif
}

// Applies one relocation list, reading entries backwards from `*at` (an offset into the data) to
// its zero terminator; leaves `*at` on the terminator. The sites of a kernel's list lie scattered
// over tens of megabytes: the site of the entry a few steps ahead is fetched into the cache early
// (a hint only, whatever that entry holds).
template <typename Field>
void relocate_list(uint8_t *output, int64_t *at, uint64_t limit, uint64_t capacity, uint64_t delta,
                   const char *outside_message) {
    constexpr int64_t PREFETCH_AHEAD = 32 * 4;
    for (;; *at -= 4) {
        if (*at < 0)
            boot_fatal("Relocation list has no end\n");
        if (*at >= PREFETCH_AHEAD) {
            const uint64_t ahead = (uint64_t)(RELOCATION_ENTRY_BIAS +
                                              (int64_t)(int32_t)load<uint32_t>(output + *at - PREFETCH_AHEAD));
            if (ahead < capacity)
                prefetch(output + ahead);
        }
        const uint32_t entry = load<uint32_t>(output + *at);
        if (!entry)
            return;
        const int64_t site = RELOCATION_ENTRY_BIAS + (int64_t)(int32_t)entry;
        if (site < 0 || (uint64_t)site > limit || !range_inside((uint64_t)site, sizeof(Field), capacity))
            boot_fatal(outside_message);
        store<Field>(output + site, (Field)(load<Field>(output + site) + (Field)delta));
    }
}

// Decompresses the payload's frame into `output`; false after the failure has gone to `error`.
// Every call into the decoder is made from here.
bool decompress_payload(const unpack_source &source, uint8_t *output, unpack_error_fn error, size_t *produced) {
    // The decompression context lives on the heap: the library itself never allocates.
    const size_t context_size = ZSTD_estimateDCtxSize();
    void *context_block = heap_alloc((int32_t)context_size);
    if (!context_block) {
        error("Out of memory while allocating zstd_dctx");
        return false;
    }
    ZSTD_DCtx *context = ZSTD_initStaticDCtx(context_block, context_size);
    if (!context) {
        error("Out of memory while allocating zstd_dctx");
        heap_release(context_block);
        return false;
    }
    // The frame's own size keeps the size trailer away from the decoder.
    const size_t frame_size = ZSTD_findFrameCompressedSize(source.payload, source.input_length);
    if (ZSTD_isError(frame_size)) {
        report_zstd_error(frame_size, error);
        heap_release(context_block);
        return false;
    }
    *produced = ZSTD_decompressDCtx(context, output, source.output_length, source.payload, frame_size);
    if (ZSTD_isError(*produced)) {
        report_zstd_error(*produced, error);
        heap_release(context_block);
        return false;
    }
    heap_release(context_block);
    return true;
}

}  // namespace

int64_t unpack_and_place(const unpack_source &source, uint8_t *output, uint64_t virt, unpack_error_fn error) {
    if (!boot_heap.start) {
        boot_heap.start = (uintptr_t)boot_heap_area;
        boot_heap.end = boot_heap.start + BOOT_HEAP_SIZE;
    }

    preserved_xmm xmm;
    save_xmm(&xmm);
    size_t produced = 0;
    const bool decoded = decompress_payload(source, output, error, &produced);
    restore_xmm(&xmm);
    if (!decoded)
        return -1;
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
        load_segment seg;
        if (!load_segment_at(ph, &seg))
            continue;
        if ((uint32_t)load<uint64_t>(ph + 0x30) & (KERNEL_SEGMENT_ALIGN - 1))
            boot_fatal("Alignment of LOAD segment isn't multiple of 2MB");
        if (!range_inside(seg.offset, seg.filesz, data_size) || load<uint64_t>(ph + 0x18) < KERNEL_PREFERRED_ADDRESS ||
            !range_inside(seg.dest, seg.filesz, capacity))
            boot_fatal("LOAD segment outside of the kernel image");
        // Two segments with a destination in common: the later move would overwrite the earlier
        // (each earlier destination passed the checks above at its turn).
        for (uint32_t j = 0; j < i; j++) {
            load_segment earlier;
            if (load_segment_at(phdrs + (size_t)j * PROGRAM_HEADER_SIZE, &earlier) &&
                ranges_overlap(seg.dest, seg.filesz, earlier.dest, earlier.filesz))
                boot_fatal("LOAD segment overlaps an earlier segment in memory");
        }
        // Segments move in table order within the one buffer: a later segment's file bytes must
        // still be there when its turn comes (one whose own range is bad stops at its turn).
        for (uint32_t j = i + 1; j < phnum && seg.dest != seg.offset; j++) {
            load_segment later;
            if (load_segment_at(phdrs + (size_t)j * PROGRAM_HEADER_SIZE, &later) &&
                range_inside(later.offset, later.filesz, data_size) &&
                ranges_overlap(seg.dest, seg.filesz, later.offset, later.filesz))
                boot_fatal("LOAD segment moved over a later segment's data");
        }
        move_segment(output + seg.dest, output + seg.offset, seg.filesz);
    }

    const int64_t result = (int64_t)(entry - KERNEL_PREFERRED_ADDRESS);
    const uint64_t delta = virt - KERNEL_PREFERRED_ADDRESS;
    if (!delta) {
        heap_release(phdrs);
        return result;
    }

    int64_t at = (int64_t)data_size - 4;
    relocate_list<uint32_t>(output, &at, source.relocation_limit, capacity, delta,
                            "32-bit relocation outside of kernel!\n");
    at -= 4;
    relocate_list<uint64_t>(output, &at, source.relocation_limit, capacity, delta,
                            "64-bit relocation outside of kernel!\n");
    // The walk ended on the lists' first word. A segment moved over any part of them left bytes of
    // its own there, and the walk then ends below that segment's end, so the segment overlaps what
    // the test below takes for the lists: the layout is wrong, whatever those bytes patched.
    for (uint32_t i = 0; i < phnum; i++) {
        load_segment seg;
        if (load_segment_at(phdrs + (size_t)i * PROGRAM_HEADER_SIZE, &seg) &&
            ranges_overlap(seg.dest, seg.filesz, (uint64_t)at, data_size - (uint64_t)at))
            boot_fatal("LOAD segment moved over the relocation lists");
    }
    heap_release(phdrs);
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
