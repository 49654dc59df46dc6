// "newc" archives for expectations: a builder written from the format rules (independent of the
// stub's writer) and a strict reader that lists what an archive holds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace newc {

// The closing record, field by field: nlink 1, namesize 0000000B, name and padding.
inline std::string trailer() {
    std::string t = "070701";
    const char *fields[] = { "00000000", "00000000", "00000000", "00000000", "00000001", "00000000", "00000000",
                             "00000000", "00000000", "00000000", "00000000", "0000000B", "00000000" };
    for (const char *f : fields)
        t += f;
    t += "TRAILER!!!";
    t.append(4, '\0');
    return t;
}

class Builder {
public:
    Builder &dir(std::string_view name, uint32_t mode) { return entry(name, 040000 | mode, {}); }
    Builder &file(std::string_view name, uint32_t mode, std::string_view data) {
        return entry(name, 0100000 | mode, data);
    }
    std::string finish() const { return out_ + trailer(); }
    const std::string &so_far() const { return out_; }

private:
    Builder &entry(std::string_view name, uint32_t mode, std::string_view data) {
        char h[111];
        snprintf(h, sizeof h, "070701%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x", inode_++, mode, 0u, 0u,
                 1u, 0u, (unsigned)data.size(), 0u, 0u, 0u, 0u, (unsigned)name.size() + 1, 0u);
        out_ += h;
        out_ += name;
        out_.push_back('\0');
        pad();
        out_ += data;
        pad();
        return *this;
    }
    void pad() {
        while (out_.size() % 4)
            out_.push_back('\0');
    }
    std::string out_;
    uint32_t inode_ = 1;
};

struct Entry {
    uint32_t inode, mode;
    std::string name, data;
    bool operator==(const Entry &) const = default;
};

// The entries up to (not including) the trailer; false when the bytes are not a well-formed
// archive ending in exactly the trailer record.
inline bool read(std::string_view a, std::vector<Entry> *ret) {
    std::vector<Entry> out;
    size_t pos = 0;
    auto field = [&](size_t i) { return (uint32_t)strtoul(std::string(a.substr(pos + 6 + 8 * i, 8)).c_str(), nullptr, 16); };
    for (;;) {
        if (a.size() - pos < 110 || a.substr(pos, 6) != "070701" || pos % 4)
            return false;
        if (a.substr(pos) == trailer()) {
            *ret = out;
            return true;
        }
        Entry e{ field(0), field(1), {}, {} };
        uint32_t file_size = field(6), name_size = field(11);
        size_t name_end = pos + 110 + name_size;
        if (name_size == 0 || name_end > a.size() || a[name_end - 1] != 0)
            return false;
        e.name = std::string(a.substr(pos + 110, name_size - 1));
        size_t data = (name_end + 3) & ~size_t(3);
        if (data + file_size > a.size())
            return false;
        e.data = std::string(a.substr(data, file_size));
        pos = (data + file_size + 3) & ~size_t(3);
        out.push_back(e);
    }
}

} // namespace newc
