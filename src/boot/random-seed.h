// Refreshing the random seed on the EFI system partition and handing one to the kernel.
#pragma once

#include "efi.h"

// Best effort: logs or ignores its own failures.
void refresh_random_seed(EFI_LOADED_IMAGE_PROTOCOL *loaded_image);
