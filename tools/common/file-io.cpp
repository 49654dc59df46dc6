/*
 * Loads whole files into memory and replaces files by way of a temporary one. Both functions
 * return false with a message in *error, which must not be null.
 */
#include "file-io.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace hostio {

bool read_file(const std::string &path, std::vector<uint8_t> *out, std::string *error) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // Replaces earlier contents of *out; an empty file gives an empty vector and succeeds.
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    if (f.bad()) {
        *error = "cannot read " + path;
        return false;
    }
    return true;
}

bool write_file(const std::string &path, const std::vector<uint8_t> &data, std::string *error) {
    // The temporary file shares the target's directory, since rename can't cross file systems; the
    // process id keeps concurrent runs apart.
    std::string tmp = path + ".tmp" + std::to_string(getpid());
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f) {
            *error = "cannot create " + tmp + ": " + std::strerror(errno);
            return false;
        }
        f.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
        // Closing flushes the buffer, so a late write error shows in the test below.
        f.close();
        if (!f) {
            *error = "cannot write " + tmp;
            std::remove(tmp.c_str());
            return false;
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        *error = "cannot rename " + tmp + " to " + path + ": " + std::strerror(errno);
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace hostio
