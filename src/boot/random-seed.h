// Refreshing the random seed on the EFI system partition and handing one to the kernel.
#pragma once

#include "efi.h"
#include "wiping-pool-ptr.h"

// The configuration table under RANDOM_SEED_TABLE_GUID: size, then size seed bytes.
struct RandomSeedTable {
    uint32_t size;
    uint8_t seed[];
};

// The seed file in the ESP's root, and the sizes it may have.
#define RANDOM_SEED_FILE_PATH u"\\loader\\random-seed"
#define RANDOM_SEED_FILE_SIZE_MIN 32u
#define RANDOM_SEED_FILE_SIZE_MAX (32u * 1024u)
// The size of the RNG request, of both derived seeds, and the least that counts as a seed.
#define RANDOM_SEED_DESIRED_SIZE 32u
// The largest previous table (in seed bytes) that is read: a table claiming more is taken as
// absent, and left where it is, since its size field is all that says how far it reaches.
#define RANDOM_SEED_PREVIOUS_TABLE_MAX 512u
// Domain separation of the hash (hashed without its NUL).
#define RANDOM_SEED_LABEL "kelvarn-boot random seed label v1"

// LoaderFeatures bit of a boot loader that refreshed the seed itself.
#define LOADER_FEATURE_RANDOM_SEED (UINT64_C(1) << 6)

// Best effort: logs or ignores its own failures. Lives in the stub module.
void refresh_random_seed(EFI_LOADED_IMAGE_PROTOCOL *loaded_image);

// Mixes every entropy source into a base value, rewrites \loader\random-seed below root_dir and
// installs a second value derived from it as the random-seed table.
[[nodiscard]] EFI_STATUS process_random_seed(EFI_FILE_PROTOCOL *root_dir);

// size bytes from the firmware's RNG protocol (its default algorithm).
[[nodiscard]] EFI_STATUS acquire_rng(void *ret, size_t size);

// The LoaderSystemToken variable's bytes and their number, in a wiping owner from the first read on.
[[nodiscard]] EFI_STATUS acquire_system_token(wiping_pool_ptr<void> *ret);
