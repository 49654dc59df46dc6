// Re-reads a tovan file and checks its layout rules and every fixed header field.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "elf64.h"

namespace tovan {

// Returns the problems found (empty: the file is sound). With the protected-mode part's link
// (pm), the entries and records are also compared with the symbols they must name.
std::vector<std::string> check_image(const std::vector<uint8_t> &file, const elf_file *pm);

}  // namespace tovan
