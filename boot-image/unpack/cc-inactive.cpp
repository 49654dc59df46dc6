// The confidential-guest hooks as they answer on a machine without those features: no unaccepted memory.
#include "cc-guest.h"


bool unaccepted_table_setup() { return false; }
void accept_bitmap_range(uint64_t, uint64_t) {}
