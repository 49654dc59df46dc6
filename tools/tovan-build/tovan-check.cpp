// tovan-check: re-reads a built kernel boot image and checks its layout and header fields.
//
//   tovan-check <tovan> [<protected-mode.elf>]
#include <cstdio>
#include <optional>
#include <string>

#include "elf64.h"
#include "image-check.h"

using namespace tovan;

// Loads the image, and the ELF file if one is named, and hands both to check_image; exits with 2
// on wrong usage, 1 on a failed load or any reported problem, otherwise 0.
int main(int argc, char **argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: tovan-check <tovan> [<protected-mode.elf>]\n");
        return 2;
    }
    std::string err;
    std::vector<uint8_t> file;
    if (!read_file(argv[1], &file, &err)) {
        std::fprintf(stderr, "tovan-check: %s\n", err.c_str());
        return 1;
    }
    std::optional<elf_file> pm;
    if (argc == 3) {
        pm = elf_file::load(argv[2], &err);
        if (!pm) {
            std::fprintf(stderr, "tovan-check: %s\n", err.c_str());
            return 1;
        }
    }
    // Null here means only that no second argument was given, since a failed load has already
    // returned.
    auto problems = check_image(file, pm ? &*pm : nullptr);
    for (const auto &p : problems)
        std::fprintf(stderr, "tovan-check: %s: %s\n", argv[1], p.c_str());
    // Tested after the loop, so one run prints every problem before failing.
    if (!problems.empty())
        return 1;
    std::printf("tovan-check: %s: layout and headers are sound\n", argv[1]);
    return 0;
}
