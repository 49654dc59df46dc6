// Where the running image lies (image only): from the link's symbols.
#include "boot-main.h"

extern "C" {
extern uint8_t _head[];
extern uint8_t _image_end[];
extern uint8_t _pgtable[];
}

boot_image_bounds boot_image_bounds_get() {
    return { (uint64_t)(uintptr_t)_head, (uint64_t)(uintptr_t)_image_end, (uint64_t)(uintptr_t)_pgtable };
}
