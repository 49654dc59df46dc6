// The splash picture shown while the stub runs.
#pragma once

#include "efi.h"

// Shows a BMP picture centred on a cleared screen through the graphics output protocol.
EFI_STATUS graphics_splash(const uint8_t *content, size_t len);
