// A move-only owner of an open file or folder of the firmware's file protocol: closed when the
// owner goes out of scope, is reset or is assigned another handle. out() is the slot for Open and
// OpenVolume.
#pragma once

#include "firmware-release.h"
#include "unique-owner.h"

using file_handle = unique_owner<EFI_FILE_PROTOCOL, firmware_close_file>;
