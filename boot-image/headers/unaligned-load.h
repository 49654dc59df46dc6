// Reads of bytes that another party laid out: a loader, the firmware, a file or a payload. Such
// bytes carry no alignment promise, so a field is copied out byte-wise, never read through a
// typed pointer. The one helper every such read in both deliverables goes through.
#pragma once

template <typename T> static inline T load_unaligned(const void *p) {
    T v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
