// The suffix test on UCS-2 strings, in the shared layer.
#pragma once

#include "efi.h"

// The position in s where suffix begins when s ends with it (ASCII letters in any case),
// else null. An empty suffix gives the position of the terminating 0 of s.
const CHAR16 *endswith_no_case_internal(const CHAR16 *s, const CHAR16 *suffix);

static inline const CHAR16 *endswith_no_case(const CHAR16 *s, const CHAR16 *suffix) {
    return endswith_no_case_internal(s, suffix);
}
static inline CHAR16 *endswith_no_case(CHAR16 *s, const CHAR16 *suffix) {
    return (CHAR16 *)endswith_no_case_internal(s, suffix);
}
