// Suffix test on UCS-2 strings.
#include "string-util-fundamental.h"

#include "fundamental-support.h"

// Compares the last pl code units of s with the suffix; the result points into s itself, not to a
// copy.
const CHAR16 *endswith_no_case_internal(const CHAR16 *s, const CHAR16 *suffix) {
    assert_fundamental(s);
    assert_fundamental(suffix);

    size_t sl = str16_len(s), pl = str16_len(suffix);
    if (pl > sl)
        return nullptr;

    const CHAR16 *tail = s + (sl - pl);
    return str16_compare_no_case(tail, suffix) == 0 ? tail : nullptr;
}
