// Whole-file reading and writing for the host tools.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hostio {

// Reads all of path into *out; on failure sets *error ("cannot open PATH: reason", ...).
bool read_file(const std::string &path, std::vector<uint8_t> *out, std::string *error);

// Writes data through a temporary file beside path and renames it into place, so a failure
// never leaves a half-written file behind.
bool write_file(const std::string &path, const std::vector<uint8_t> &data, std::string *error);

}  // namespace hostio
