// Apple firmware: its device properties for the kernel proper, and the OS identity some models
// need reported before they keep their integrated graphics on.
#pragma once

#include <stdint.h>

#include "boot-params.h"

// Calls of get_all with a buffer of the size last reported, before properties whose size keeps
// growing are given up.
inline constexpr uint32_t APPLE_PROPERTIES_TRIES = 4;

// Eight NUL-padded product names.
extern const char apple_set_os_models[8][15];

// The device-properties protocol's bytes as a type-5 extra-data node.
void setup_apple_properties(boot_param_page *page);
// On the listed models: OS vendor and version through the set-OS protocol.
void apple_set_os();
