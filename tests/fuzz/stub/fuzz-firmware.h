// The fake firmware of a stub fuzz target.
#pragma once

#include "fake-firmware.h"
#include "util.h"

// One firmware for all runs of the target, made on the first call (and never torn down, so that
// no exit-time destructor races libFuzzer), bound as ST, BS and RT on every call.
inline fake::Firmware &fuzz_firmware() {
    static fake::Firmware *fw = new fake::Firmware();
    fw->bind(ST, BS, RT);
    return *fw;
}
