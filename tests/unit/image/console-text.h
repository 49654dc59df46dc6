// What the EFI stub wrote to the fake firmware's console, without the CR the console output adds
// before each LF, so expectations read like the stub's own message texts.
#pragma once

#include <string>

#include "fake-firmware.h"

inline std::string console_text(const fake::Firmware &fw) {
    std::string out;
    for (char ch : fw.console_utf8())
        if (ch != '\r')
            out += ch;
    return out;
}
