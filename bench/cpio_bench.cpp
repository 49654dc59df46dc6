// Packing a drop-in directory: how many bytes are copied per byte that ends up in the archive.
// The file system's reads and every pool block handed out are counted (a copy by the packer
// needs a block to copy into), so a writer that re-copies the archive per entry, or reads each
// file into a block of its own first, shows a ratio well above 1.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cpio.h"
#include "fake-firmware.h"
#include "util.h"

namespace {

void pack_directory(benchmark::State &state, size_t n_files, size_t file_size) {
    fake::Firmware fw;
    fw.bind(ST, BS, RT);
    fake::FileSystem fs(fw);
    for (size_t i = 0; i < n_files; i++)
        fs.add_file(u"\\EFI\\images\\img.efi.extra.d\\ext" + fake::u16(std::to_string(i)) + u".raw",
                    std::vector<uint8_t>(file_size, (uint8_t)i));
    fake::DevicePath path = fake::DevicePath().file(u"\\EFI\\images\\img.efi");
    EFI_LOADED_IMAGE_PROTOCOL *li = fw.loaded_image(fw.image);
    li->DeviceHandle = fs.install();
    li->FilePath = path.get();

    uint64_t read_bytes = 0, pool_bytes = 0, packed = 0;
    fw.fail_when(fake::Call::FileRead, EFI_SUCCESS, [&](const fake::CallContext &c) {
        read_bytes += c.size;
        return false;
    });
    fw.fail_when(fake::Call::AllocatePool, EFI_SUCCESS, [&](const fake::CallContext &c) {
        pool_bytes += c.size;
        return false;
    });

    for (auto _ : state) {
        struct iovec out = {};
        bool measured = false;
        EFI_STATUS err = pack_cpio(li, nullptr, u".raw", nullptr, ".extra/sysext", 0555, 0444, 13,
                                   u"System extension initrd", &out, &measured);
        if (err != EFI_SUCCESS || !out.iov_base) {
            state.SkipWithError("pack_cpio failed");
            break;
        }
        packed += out.iov_len;
        benchmark::DoNotOptimize(out.iov_base);
        BS->FreePool(out.iov_base);
    }

    state.SetBytesProcessed((int64_t)packed);
    if (packed > 0) {
        // Each byte read lands in the archive once; any other copy by the packer needs a pool
        // block besides the archive itself, so those blocks bound the rest from above.
        // (Directory listings are reads too: a few hundred bytes per entry.)
        state.counters["read_per_packed"] = (double)read_bytes / (double)packed;
        state.counters["alloc_per_packed"] = (double)pool_bytes / (double)packed;
        state.counters["copied_per_packed"] = (double)(read_bytes + (pool_bytes - packed)) / (double)packed;
    }
}

// 4 x 64 MiB: the system-extension case.
void BM_PackLargeImages(benchmark::State &state) {
    pack_directory(state, 4, 64u << 20);
}
BENCHMARK(BM_PackLargeImages)->Unit(benchmark::kMillisecond)->Iterations(3);

// Many small credentials: the cost must not grow with the number of entries.
void BM_PackManyCredentials(benchmark::State &state) {
    pack_directory(state, (size_t)state.range(0), 4096);
}
BENCHMARK(BM_PackManyCredentials)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
