// Host throughput of tovan's unpacking core on a 64 MiB kernel ELF of mixed content (code-like
// bytes, text, random data, zeros and sparse data), against the system's shared libzstd decoding
// the same frame in-process (the fair comparison: what another way of unpacking a kernel would
// use), against the zstd command-line decoder (process start and output included) and against the
// C library's memcpy of the same bytes.
//
// The decoder linked here is the image's own objects (freestanding build for baseline x86-64, the
// BMI2 variants and assembly Huffman loops behind the library's run-time check), their memory
// routines bound to the image's byte helpers, so the numbers are those of the code the image
// carries. The shared libzstd is opened with dlopen, so that its symbols stay apart from the image
// decoder's.
//
//   bench-unpack [rounds] [compression level]      (defaults: 7 rounds, level 19 as the image build)
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "boot-string.h"
#include "unpack.h"

extern char **environ;

// The decoder objects call these in place of memcpy and friends: the image's byte helpers, as
// the image's memcpy does.
extern "C" {
void *image_memcpy(void *d, const void *s, size_t n) { return mem_copy(d, s, n); }
void *image_memmove(void *d, const void *s, size_t n) { return mem_move(d, s, n); }
void *image_memset(void *d, int c, size_t n) { return mem_fill(d, c, n); }
int image_memcmp(const void *a, const void *b, size_t n) { return mem_order(a, b, n); }
}

namespace {

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t BASE = KERNEL_PREFERRED_ADDRESS;

struct Random {
    uint64_t s = 0x9e3779b97f4a7c15ull;
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    uint32_t below(uint32_t n) { return uint32_t(next() % n); }
};

void put(uint8_t *p, uint64_t v, int n) {
    for (int i = 0; i < n; i++)
        p[i] = uint8_t(v >> (8 * i));
}

// Instruction-like byte strings: common opcodes with small, skewed immediates and displacements.
void fill_code(uint8_t *p, size_t n, Random &r) {
    static const std::vector<std::vector<uint8_t>> ops = {
        {0x55}, {0x48, 0x89, 0xe5}, {0x41, 0x57}, {0x41, 0x56}, {0x53}, {0x5b}, {0x5d}, {0xc3},
        {0x48, 0x8b, 0x45}, {0x48, 0x89, 0x45}, {0x8b, 0x45}, {0x89, 0x45}, {0x48, 0x8b, 0x7d},
        {0x48, 0x83, 0xec}, {0x48, 0x83, 0xc4}, {0x85, 0xc0}, {0x48, 0x85, 0xc0}, {0x74}, {0x75},
        {0x0f, 0x84}, {0x0f, 0x85}, {0xe8}, {0xe9}, {0xeb}, {0x31, 0xc0}, {0x48, 0xc7, 0xc0},
        {0x0f, 0x1f, 0x44, 0x00, 0x00}, {0x66, 0x90}, {0x48, 0x8d, 0x05}, {0x48, 0x8b, 0x05},
        {0x4c, 0x89, 0xe7}, {0x4c, 0x8b, 0x65}, {0xff, 0x15}, {0x0f, 0xb6, 0x45}, {0xcc},
    };
    size_t i = 0;
    while (i < n) {
        const std::vector<uint8_t> &op = ops[r.below(uint32_t(ops.size()))];
        for (uint8_t b : op)
            if (i < n)
                p[i++] = b;
        const uint8_t last = op.back();
        int imm = 0;
        if (last == 0x45 || last == 0x7d || last == 0x65 || last == 0xec || last == 0xc4 || last == 0x74 ||
            last == 0x75 || last == 0xeb)
            imm = 1;
        else if (last == 0xe8 || last == 0xe9 || last == 0x84 || last == 0x85 || last == 0x05 || last == 0x15 ||
                 last == 0xc0)
            imm = 4;
        uint32_t v = imm == 1 ? uint32_t(r.below(16) * 8) : uint32_t(r.below(1 << (4 + r.below(16))));
        if (imm == 4 && (r.next() & 1))
            v = uint32_t(-int32_t(v));
        for (int k = 0; k < imm && i < n; k++)
            p[i++] = uint8_t(v >> (8 * k));
    }
}

// Messages and symbol-like text, NUL-separated.
void fill_text(uint8_t *p, size_t n, Random &r) {
    std::vector<std::string> words;
    static const char *parts[] = {"dev", "irq", "mem", "page", "alloc", "init", "map", "pci", "acpi", "cpu",
                                  "sched", "lock", "queue", "buf", "io", "net", "blk", "fs", "inode", "tbl",
                                  "reg", "dma", "timer", "clk", "err", "ctl", "hash", "node", "list", "task"};
    for (int i = 0; i < 600; i++)
        words.push_back(std::string(parts[r.below(30)]) + (r.below(2) ? "_" : "") + parts[r.below(30)]);
    static const char *formats[] = {": %s\n", " failed: %d\n", " at %px\n", " (%u)\n", "=%lx\n"};
    size_t i = 0;
    while (i < n) {
        std::string s = words[r.below(600)];
        for (uint32_t w = r.below(6); w; w--)
            s += (r.below(4) ? " " : "_") + words[r.below(600)];
        s += formats[r.below(5)];
        s += '\0';
        for (char c : s)
            if (i < n)
                p[i++] = uint8_t(c);
    }
}

void fill_random(uint8_t *p, size_t n, Random &r) {
    for (size_t i = 0; i < n; i += 8)
        put(p + i, r.next(), int(std::min<size_t>(8, n - i)));
}

// Mostly zero pages with sparse structures: kernel pointers, small counters, flags.
void fill_data(uint8_t *p, size_t n, Random &r) {
    memset(p, 0, n);
    for (size_t page = 0; page + 4096 <= n; page += 4096) {
        if (r.below(3) == 0)
            continue;
        for (uint32_t k = r.below(64); k; k--) {
            size_t at = page + r.below(512) * 8;
            uint64_t v = r.below(2) ? 0xffffffff81000000ull + r.below(0x4000000) : r.below(256);
            put(p + at, v, 8);
        }
    }
}

struct Kernel {
    std::vector<uint8_t> data;  // ELF file and relocation lists
    uint64_t memory_size;
    uint64_t relocation_limit;
    uint64_t entry;
};

// A 64 MiB ELF file: text (26 MiB), read-only data (14 MiB: text, tables, random, zeros) and data
// (22 MiB), each 2 MiB aligned, moved down by 2 MiB when laid out; 8 MiB of zero-initialised
// data follow; 160,000 32-bit and 40,000 64-bit relocations.
Kernel make_kernel() {
    Random r;
    const uint64_t file_size = 64 * MiB;
    std::vector<uint8_t> d(file_size, 0);
    struct Seg {
        uint64_t offset, dest, size;
    } segs[] = {{2 * MiB, 0, 26 * MiB}, {28 * MiB, 26 * MiB, 14 * MiB}, {42 * MiB, 40 * MiB, 22 * MiB}};
    memcpy(d.data(), "\x7f" "ELF\x02\x01\x01", 7);
    const uint64_t entry = BASE + 0x1000;
    put(&d[0x18], entry, 8);
    put(&d[0x20], 64, 8);
    put(&d[0x38], 3, 2);
    for (int i = 0; i < 3; i++) {
        uint8_t *ph = &d[64 + 56 * i];
        put(ph, 1, 4);
        put(ph + 8, segs[i].offset, 8);
        put(ph + 0x10, 0xffffffff81000000ull + segs[i].dest, 8);
        put(ph + 0x18, BASE + segs[i].dest, 8);
        put(ph + 0x20, segs[i].size, 8);
        put(ph + 0x28, segs[i].size, 8);
        put(ph + 0x30, 2 * MiB, 8);
    }
    fill_code(&d[segs[0].offset], segs[0].size, r);
    uint8_t *ro = &d[segs[1].offset];
    fill_text(ro, 8 * MiB, r);
    fill_code(ro + 8 * MiB, 1 * MiB, r);             // tables of small numbers, code-like
    fill_random(ro + 9 * MiB, 3 * MiB, r);           // compressed blobs
    // the last 2 MiB stay zero
    fill_data(&d[segs[2].offset], segs[2].size, r);

    std::vector<uint32_t> list32, list64;
    for (int i = 0; i < 160000; i++)
        list32.push_back(uint32_t(0xffffffff81000000ull + r.below(uint32_t(26 * MiB - 4))));
    for (int i = 0; i < 40000; i++)
        list64.push_back(uint32_t(0xffffffff81000000ull + 40 * MiB + r.below(uint32_t(22 * MiB / 8)) * 8));
    std::sort(list32.begin(), list32.end());
    std::sort(list64.begin(), list64.end());
    auto add32 = [&](uint32_t v) {
        uint8_t b[4];
        put(b, v, 4);
        d.insert(d.end(), b, b + 4);
    };
    add32(0);
    for (uint32_t e : list64)
        add32(e);
    add32(0);
    for (uint32_t e : list32)
        add32(e);
    return {std::move(d), 70 * MiB, 62 * MiB, entry};
}

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Runs a command with stdin and stdout redirected; returns its exit status.
int run(const std::vector<std::string> &args, const char *in, const char *out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in)
        posix_spawn_file_actions_addopen(&fa, 0, in, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<uint8_t> read_file(const std::string &path) {
    std::vector<uint8_t> v;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return v;
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        v.insert(v.end(), buf, buf + n);
    fclose(f);
    return v;
}

bool write_file(const std::string &path, const std::vector<uint8_t> &v) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(v.data(), 1, v.size(), f) == v.size();
    return fclose(f) == 0 && ok;
}

const char *last_error;
void remember_error(const char *message) { last_error = message; }

// The system's shared libzstd, in-process.
struct SystemZstd {
    void *handle = nullptr;
    void *(*create)() = nullptr;
    size_t (*decompress)(void *, void *, size_t, const void *, size_t) = nullptr;
    unsigned (*is_error)(size_t) = nullptr;
    const char *(*version)() = nullptr;
    void *dctx = nullptr;

    bool open() {
        handle = dlopen("libzstd.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return false;
        create = reinterpret_cast<void *(*)()>(dlsym(handle, "ZSTD_createDCtx"));
        decompress = reinterpret_cast<size_t (*)(void *, void *, size_t, const void *, size_t)>(
            dlsym(handle, "ZSTD_decompressDCtx"));
        is_error = reinterpret_cast<unsigned (*)(size_t)>(dlsym(handle, "ZSTD_isError"));
        version = reinterpret_cast<const char *(*)()>(dlsym(handle, "ZSTD_versionString"));
        if (!create || !decompress || !is_error || !version)
            return false;
        dctx = create();
        return dctx != nullptr;
    }
};

template <typename F> double timed(F f) {
    double t0 = now();
    f();
    return now() - t0;
}

}  // namespace

int main(int argc, char **argv) {
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
    const int level = argc > 2 ? atoi(argv[2]) : 19;

    Kernel k = make_kernel();
    const size_t out_len = k.data.size();
    printf("kernel: %zu bytes decompressed (64 MiB ELF file and relocation lists)\n", out_len);

    // Compressing at level 19 takes a while: the frame is kept in the temporary folder, named after
    // the level and a hash of the data, and reused by later runs.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (uint8_t b : k.data)
        hash = (hash ^ b) * 0x100000001b3ull;
    const char *tmp = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    char name[64];
    snprintf(name, sizeof name, "/bench-unpack-l%d-%016llx", level, (unsigned long long)hash);
    const std::string raw = std::string(tmp) + name + ".bin", frame_path = std::string(tmp) + name + ".zst";
    std::vector<uint8_t> payload = read_file(frame_path);
    double tc = 0;
    if (payload.empty()) {
        if (!write_file(raw, k.data))
            return 1;
        // As the image build makes it: checksum, no content size (fed through a pipe), 128 MiB window.
        const std::string partial = frame_path + ".part";
        tc = now();
        if (run({"zstd", "-q", "-" + std::to_string(level), "-T0", "--zstd=wlog=27", "-c"}, raw.c_str(),
                partial.c_str()) != 0 ||
            rename(partial.c_str(), frame_path.c_str()) != 0) {
            fprintf(stderr, "zstd compression failed\n");
            return 1;
        }
        tc = now() - tc;
        unlink(raw.c_str());
        payload = read_file(frame_path);
    }
    if (payload.size() < 6 || payload[4] != 0x04 || payload[5] != 0x88) {
        fprintf(stderr, "unexpected frame header\n");
        return 1;
    }
    const size_t frame_size = payload.size();
    printf("frame: %zu bytes (level %d, ratio %.2f, %s)\n", frame_size, level, double(out_len) / double(frame_size),
           tc ? ("compressed in " + std::to_string(int(tc)) + " s").c_str() : frame_path.c_str());
    for (int i = 0; i < 4; i++)
        payload.push_back(uint8_t(out_len >> (8 * i)));

    const uint64_t capacity = (std::max<uint64_t>(out_len, k.memory_size) + 2 * MiB - 1) & ~(2 * MiB - 1);
    uint8_t *output = static_cast<uint8_t *>(aligned_alloc(2 * MiB, capacity));
    memset(output, 0, capacity);  // the firmware's memory is simply there: no page faults in the timing
    const unpack_source source = {payload.data(), uint32_t(payload.size()), uint32_t(out_len), k.memory_size,
                                  k.relocation_limit};

    // Check one unpack against the expected layout before timing anything.
    boot_heap = {};
    if (unpack_and_place(source, output, BASE + 0x200000, remember_error) != int64_t(k.entry - BASE)) {
        fprintf(stderr, "unpack failed: %s\n", last_error ? last_error : "?");
        return 1;
    }
    if (memcmp(output + 26 * MiB + 9 * MiB, k.data.data() + 28 * MiB + 9 * MiB, 3 * MiB) != 0) {
        fprintf(stderr, "unpacked image differs\n");
        return 1;
    }

    SystemZstd system_zstd;
    if (!system_zstd.open()) {
        fprintf(stderr, "cannot use the shared libzstd (libzstd.so.1): %s\n", dlerror() ? dlerror() : "symbols missing");
        return 1;
    }
    {
        const size_t r = system_zstd.decompress(system_zstd.dctx, output, out_len,
                                                payload.data(), frame_size);
        if (system_zstd.is_error(r) || r != out_len || memcmp(output, k.data.data(), out_len) != 0) {
            fprintf(stderr, "libzstd %s does not decode the frame\n", system_zstd.version());
            return 1;
        }
    }

    // The measurements take turns, round by round, so that a change in the machine's load falls on
    // all of them alike; each keeps its best round.
    std::vector<uint8_t> context_memory(ZSTD_estimateDCtxSize() + 8);
    ZSTD_DCtx *dctx = ZSTD_initStaticDCtx(context_memory.data(), context_memory.size());
    std::vector<uint8_t> copy(out_len);
    memset(copy.data(), 1, out_len);
    double t_unpack = 1e30, t_decode = 1e30, t_lib = 1e30, t_cli = 1e30, t_memcpy = 1e30;
    for (int round = 0; round < runs; round++) {
        t_unpack = std::min(t_unpack, timed([&] {
            boot_heap = {};
            unpack_and_place(source, output, BASE + 0x200000, remember_error);
        }));
        // The same decoder on its own, for the share of segment layout and relocation.
        t_decode = std::min(t_decode, timed([&] {
            size_t r = ZSTD_decompressDCtx(dctx, output, out_len, payload.data(), frame_size);
            if (ZSTD_isError(r) || r != out_len)
                abort();
        }));
        // The shared library in-process, into the same buffer.
        t_lib = std::min(t_lib, timed([&] {
            size_t r = system_zstd.decompress(system_zstd.dctx, output, out_len, payload.data(), frame_size);
            if (system_zstd.is_error(r) || r != out_len)
                abort();
        }));
        t_cli = std::min(t_cli, timed([&] {
            if (run({"zstd", "-d", "-q", "-c", frame_path}, nullptr, "/dev/null") != 0) {
                fprintf(stderr, "zstd -d failed\n");
                exit(1);
            }
        }));
        t_memcpy = std::min(t_memcpy, timed([&] {
            memcpy(copy.data(), k.data.data(), out_len);
            asm volatile("" : : "r"(copy.data()) : "memory");
        }));
    }

    auto rate = [&](double t) { return double(out_len) / t / 1e6; };
    printf("unpack_and_place_kernel: %8.1f MB/s  (%.1f ms; decode alone %.1f ms, %.1f MB/s)\n", rate(t_unpack),
           t_unpack * 1e3, t_decode * 1e3, rate(t_decode));
    printf("libzstd %-6s in-process: %8.1f MB/s  (%.1f ms, shared library, best of %d rounds)\n",
           system_zstd.version(), rate(t_lib), t_lib * 1e3, runs);
    printf("zstd -d (command line):  %8.1f MB/s  (%.1f ms, process start and output included)\n", rate(t_cli),
           t_cli * 1e3);
    printf("memcpy:                  %8.1f MB/s  (%.1f ms)\n", rate(t_memcpy), t_memcpy * 1e3);
    printf("ratio unpack / libzstd:  %.3f\n", t_lib / t_unpack);
    printf("ratio decode / libzstd:  %.3f\n", t_lib / t_decode);
    printf("ratio unpack / zstd -d (command line): %.3f\n", t_cli / t_unpack);
    printf("ratio unpack / memcpy:   %.3f\n", t_memcpy / t_unpack);

    free(output);
    return 0;
}
