// A move-only owner of one firmware pool block: freed when the owner goes out of scope, is
// reset or is assigned another block. release() hands the block on (to the firmware, to the
// kernel proper, to a caller's out-parameter) and forgets it.
#pragma once

#include "firmware-release.h"
#include "unique-owner.h"

template <typename T>
void free_pool_block(T *pointer) {
    firmware_free_pool((void *)pointer);
}

template <typename T>
using pool_ptr = unique_owner<T, free_pool_block<T>>;
