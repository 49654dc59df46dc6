// Little-endian accessors over a byte vector (the caller checks the range).
#pragma once

#include <cstdint>
#include <vector>

namespace hostio {

// Building values from single bytes makes the result independent of the host's byte order and of
// alignment, so odd offsets work.
inline uint16_t get16(const std::vector<uint8_t> &b, uint64_t off) { return uint16_t(b[off] | b[off + 1] << 8); }
inline uint32_t get32(const std::vector<uint8_t> &b, uint64_t off) {
    return get16(b, off) | uint32_t(get16(b, off + 2)) << 16;
}
inline uint64_t get64(const std::vector<uint8_t> &b, uint64_t off) {
    return get32(b, off) | uint64_t(get32(b, off + 4)) << 32;
}
inline void put16(std::vector<uint8_t> &b, uint64_t off, uint16_t v) {
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
}
// The low half goes first: 0x12345678 is stored as 78 56 34 12. The vector is never grown, so all
// four bytes must already exist.
inline void put32(std::vector<uint8_t> &b, uint64_t off, uint32_t v) {
    put16(b, off, uint16_t(v));
    put16(b, off + 2, uint16_t(v >> 16));
}
inline void put64(std::vector<uint8_t> &b, uint64_t off, uint64_t v) {
    put32(b, off, uint32_t(v));
    put32(b, off + 4, uint32_t(v >> 32));
}

}  // namespace hostio
