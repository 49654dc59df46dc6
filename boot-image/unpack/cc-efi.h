// What the EFI stub calls of the confidential-guest code: the SEV status and the SEV-SNP features
// this image does not implement (before anything else touches encryption), and the guest set-up
// after leaving boot services (cc-guest.h). The stub's part of unaccepted memory is its own
// (efi-stub/unaccepted-efi.h).
#pragma once

#include <stdint.h>

#include "cc-guest.h"

uint64_t sev_status_read();
uint64_t snp_missing_features_mask(uint64_t status);
