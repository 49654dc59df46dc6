// tovan-build: the build steps of the kernel boot image.
//
//   tovan-build payload <kernel.elf> <stripped-kernel.elf> <payload.bin> <payload.S>
//       The relocation lists from <kernel.elf> (linked with --emit-relocs), appended to the
//       stripped copy of it, compressed into one zstd frame with the size trailer; and the
//       assembly source that carries the payload and the kernel's constants into the link.
//   tovan-build image <protected-mode.elf> <setup.elf> <output>
//       Lays out the file from the linked protected-mode part and setup program.
#include <cstdio>
#include <string>

#include "elf64.h"
#include "image-layout.h"
#include "kernel-payload.h"

using namespace tovan;

static int fail(const std::string &msg) {
    std::fprintf(stderr, "tovan-build: %s\n", msg.c_str());
    return 1;
}

static int cmd_payload(const std::string &kernel_path, const std::string &stripped_path, const std::string &bin_path,
                       const std::string &asm_path) {
    std::string err;
    auto kernel = elf_file::load(kernel_path, &err);
    if (!kernel)
        return fail(err);
    auto k = kernel_constants(*kernel, &err);
    if (!k)
        return fail(kernel_path + ": " + err);
    auto lists = relocation_lists(*kernel, *k, &err);
    if (!lists)
        return fail(kernel_path + ": " + err);
    auto stripped = elf_file::load(stripped_path, &err);
    if (!stripped)
        return fail(err);
    if (stripped->entry() != kernel->entry() || stripped->segments().size() != kernel->segments().size())
        return fail(stripped_path + " is not a stripped copy of " + kernel_path);
    std::vector<uint8_t> data = stripped->bytes();
    std::vector<uint8_t> tail = relocation_tail(*lists);
    if (!check_in_place_layout(*stripped, tail.size(), &err))
        return fail(kernel_path + ": " + err);
    data.insert(data.end(), tail.begin(), tail.end());
    auto payload = compress_payload(data, 19, &err);
    if (!payload)
        return fail(err);
    if (!write_file(bin_path, *payload, &err))
        return fail(err);
    std::string s = payload_assembly(bin_path, uint32_t(payload->size()), uint32_t(data.size()), *k);
    if (!write_file(asm_path, std::vector<uint8_t>(s.begin(), s.end()), &err))
        return fail(err);
    std::printf("tovan-build: kernel proper %zu bytes + %zu+%zu relocations -> payload %zu bytes\n",
                stripped->bytes().size(), lists->list64.size(), lists->list32.size(), payload->size());
    return 0;
}

static int cmd_image(const std::string &pm_path, const std::string &setup_path, const std::string &out_path) {
    std::string err;
    auto pm = elf_file::load(pm_path, &err);
    if (!pm)
        return fail(err);
    auto setup = elf_file::load(setup_path, &err);
    if (!setup)
        return fail(err);
    auto img = build_image(*pm, *setup, &err);
    if (!img)
        return fail(err);
    if (!write_file(out_path, *img, &err))
        return fail(err);
    return 0;
}

int main(int argc, char **argv) {
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "payload" && argc == 6)
        return cmd_payload(argv[2], argv[3], argv[4], argv[5]);
    if (cmd == "image" && argc == 5)
        return cmd_image(argv[2], argv[3], argv[4]);
    std::fprintf(stderr,
                 "usage: tovan-build payload <kernel.elf> <stripped-kernel.elf> <payload.bin> <payload.S>\n"
                 "       tovan-build image <protected-mode.elf> <setup.elf> <output>\n");
    return 2;
}
