// The variables through which the stub tells the operating system what it did.
#pragma once

#include "efi.h"

#define STUB_INFO_TEXT u"kelvarn-stub 257.13-1~zqv13u1"
// StubFeatures: the features this stub announces, bits 0 to 10.
#define STUB_FEATURES UINT64_C(0x7ff)

// LoaderDevicePartUUID, LoaderImageIdentifier, LoaderFirmwareInfo and LoaderFirmwareType,
// each only when a boot loader has not set it already.
void export_common_variables(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image);

// StubInfo, StubFeatures, StubProfile, StubDevicePartUUID and StubImageIdentifier.
void export_stub_variables(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile);

// The StubPcr* variables, from the main flow's measured flags (-1, 0 or 1).
void export_pcr_variables(int32_t sections_measured, int32_t parameters_measured, int32_t sysext_measured,
                          int32_t confext_measured);
