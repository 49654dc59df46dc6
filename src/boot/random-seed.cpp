// The random-seed refresh: every entropy source is hashed into one base value; the seed file gets
// one value derived from it and the kernel, through a configuration table, another.
#include "random-seed.h"

#include "efivars.h"
#include "file-handle.h"
#include "file-util.h"
#include "log.h"
#include "owned-move.h"
#include "scope-guard.h"
#include "sha256-fundamental.h"
#include "util.h"
#include "wiping-pool-ptr.h"

static_assert(sizeof(RANDOM_SEED_LABEL) - 1 == 33);

EFI_STATUS acquire_rng(void *ret, size_t size) {
    assert_fatal(ret);

    EFI_RNG_PROTOCOL *rng = nullptr;
    EFI_STATUS status = BS->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, (void **)&rng);
    if (status != EFI_SUCCESS)
        return status;
    if (!rng)
        return EFI_UNSUPPORTED;

    status = rng->GetRNG(rng, nullptr, size, (uint8_t *)ret);
    if (status == EFI_NOT_READY)
        return status;
    if (status != EFI_SUCCESS)
        return log_warning(status, "Failed to acquire RNG data, proceeding without: %m");
    return EFI_SUCCESS;
}

EFI_STATUS acquire_system_token(wiping_pool_ptr<void> *ret) {
    assert_fatal(ret);

    wiping_pool_ptr<void> data;
    EFI_STATUS status = efivar_get_secret(&LOADER_VENDOR_GUID, u"LoaderSystemToken", &data);
    if (status == EFI_NOT_FOUND)
        return status;
    if (status != EFI_SUCCESS)
        return log_error(status, "Failed to read LoaderSystemToken EFI variable: %m");
    if (data.size() == 0)
        return log_error(EFI_NOT_FOUND, "System token too short, ignoring.");

    *ret = owned_move(data);
    return EFI_SUCCESS;
}

// Every length goes into the hash as a little-endian u64.
static void hash_length(Sha256State *hash, uint64_t n) {
    uint8_t le[8];
    for (unsigned i = 0; i < sizeof(le); i++)
        le[i] = (uint8_t)(n >> (8 * i));
    sha256_process_bytes(le, sizeof(le), hash);
}

static void hash_sized(Sha256State *hash, const void *data, size_t n) {
    hash_length(hash, n);
    sha256_process_bytes(data, n, hash);
}

// SHA-256(base || suffix).
static void derive_seed(const uint8_t base[SHA256_DIGEST_SIZE], uint8_t suffix, uint8_t out[SHA256_DIGEST_SIZE]) {
    Sha256State h;
    sha256_init_state(&h);
    sha256_process_bytes(base, SHA256_DIGEST_SIZE, &h);
    sha256_process_bytes(&suffix, 1, &h);
    sha256_finish_digest(&h, out);
    explicit_bzero_safe(&h, sizeof(h));
}

// Writes all of data at the current position and flushes; a short write is an error.
[[nodiscard]] static EFI_STATUS write_and_flush(EFI_FILE_PROTOCOL *handle, const void *data, size_t size) {
    UINTN wsize = size;
    EFI_STATUS status = handle->Write(handle, &wsize, (void *)data);
    if (status != EFI_SUCCESS)
        return log_error(status, "Failed to write random seed file: %m");
    if (wsize != size)
        return log_error(EFI_PROTOCOL_ERROR, "Short write on random seed file.");

    status = handle->Flush(handle);
    if (status != EFI_SUCCESS)
        return log_error(status, "Failed to flush random seed file: %m");
    return EFI_SUCCESS;
}

EFI_STATUS process_random_seed(EFI_FILE_PROTOCOL *root_dir) {
    assert_fatal(root_dir);

    bool seeded_by_efi = false;
    // Seed material on the stack and in pool blocks is wiped on every way out. The owners end in
    // the reverse of their declaration: first the stack values, then the new table (when it was
    // not installed), the token and the file buffer (wiped, then freed), the file information, and
    // last the file is closed.
    file_handle handle;
    pool_ptr<EFI_FILE_INFO> info;
    wiping_pool_ptr<uint8_t> seed;
    wiping_pool_ptr<void> system_token;
    wiping_pool_ptr<RandomSeedTable> new_table;
    uint8_t random_bytes[RANDOM_SEED_DESIRED_SIZE], base[SHA256_DIGEST_SIZE];
    uint8_t file_seed[SHA256_DIGEST_SIZE], table_seed[SHA256_DIGEST_SIZE];
    Sha256State hash;
    uint64_t counter = 0;
    EFI_TIME now = {};
    scope_guard wipe_stack{ [&] {
        explicit_bzero_safe(random_bytes, sizeof(random_bytes));
        explicit_bzero_safe(&hash, sizeof(hash));
        explicit_bzero_safe(base, sizeof(base));
        explicit_bzero_safe(file_seed, sizeof(file_seed));
        explicit_bzero_safe(table_seed, sizeof(table_seed));
        explicit_bzero_safe(&counter, sizeof(counter));
        explicit_bzero_safe(&now, sizeof(now));
    } };

    sha256_init_state(&hash);
    sha256_process_bytes(RANDOM_SEED_LABEL, sizeof(RANDOM_SEED_LABEL) - 1, &hash);

    // A table a boot loader installed before us: hashed in full, up to a bound on its size.
    RandomSeedTable *previous_table = (RandomSeedTable *)find_configuration_table(&RANDOM_SEED_TABLE_GUID);
    if (previous_table && previous_table->size > RANDOM_SEED_PREVIOUS_TABLE_MAX)
        previous_table = nullptr;
    if (!previous_table)
        hash_length(&hash, 0);
    else {
        hash_sized(&hash, previous_table->seed, previous_table->size);
        seeded_by_efi = previous_table->size >= RANDOM_SEED_DESIRED_SIZE;
    }

    EFI_STATUS status = acquire_rng(random_bytes, sizeof(random_bytes));
    if (status != EFI_SUCCESS) {
        // Under Secure Boot the file alone is not trusted to be secret enough.
        if (!seeded_by_efi && secure_boot_is_enabled())
            return status;
        hash_length(&hash, 0);
    } else {
        seeded_by_efi = true;
        hash_sized(&hash, random_bytes, sizeof(random_bytes));
    }

    status = acquire_system_token(&system_token);
    if (status != EFI_SUCCESS) {
        if (!seeded_by_efi)
            return status;
        hash_length(&hash, 0);
    } else if (system_token.size() < RANDOM_SEED_DESIRED_SIZE && !seeded_by_efi) {
        return EFI_NOT_FOUND;
    } else {
        hash_sized(&hash, system_token.get(), system_token.size());
        explicit_bzero_safe(system_token.get(), system_token.size());
    }

    status = root_dir->Open(root_dir, handle.out(), RANDOM_SEED_FILE_PATH, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE,
                            0);
    if (status != EFI_SUCCESS) {
        // Nothing was opened, whatever the firmware left in the slot.
        (void)handle.release();
        if (status != EFI_NOT_FOUND && status != EFI_WRITE_PROTECTED)
            log_error(status, "Failed to open random seed file: %m");
        return status;
    }

    status = get_file_info(handle.get(), info.out());
    if (status != EFI_SUCCESS)
        return log_error(status, "Failed to get file info for random seed: %m");

    if (info->FileSize < RANDOM_SEED_FILE_SIZE_MIN)
        return log_error(EFI_INVALID_PARAMETER, "Random seed file is too short.");
    if (info->FileSize > RANDOM_SEED_FILE_SIZE_MAX)
        return log_error(EFI_INVALID_PARAMETER, "Random seed file is too large.");
    size_t size = (size_t)info->FileSize;

    seed.reset((uint8_t *)xmalloc(size), size);
    UINTN rsize = size;
    status = handle->Read(handle.get(), &rsize, seed.get());
    if (status != EFI_SUCCESS)
        return log_error(status, "Failed to read random seed file: %m");
    // What a short read brought in is wiped with the rest of the buffer.
    if (rsize != size)
        return log_error(EFI_PROTOCOL_ERROR, "Short read on random seed file.");

    hash_sized(&hash, seed.get(), size);
    // From here on the buffer is the source of the zeros written over the file's tail.
    explicit_bzero_safe(seed.get(), size);

    status = handle->SetPosition(handle.get(), 0);
    if (status != EFI_SUCCESS)
        return log_error(status, "Failed to seek to beginning of random seed file: %m");

    status = BS->GetNextMonotonicCount(&counter);
    if (status != EFI_SUCCESS && !seeded_by_efi)
        return log_error(status, "Failed to acquire UEFI monotonic counter: %m");
    hash_sized(&hash, &counter, sizeof(counter));

    status = RT->GetTime(&now, nullptr);
    if (status == EFI_SUCCESS)
        hash_sized(&hash, &now, sizeof(now));
    else
        hash_length(&hash, 0);

    sha256_finish_digest(&hash, base);
    derive_seed(base, 0x00, file_seed);

    // The zero tail first, so that the new seed is never followed by old seed bytes on disk.
    if (size > RANDOM_SEED_FILE_SIZE_MIN) {
        status = handle->SetPosition(handle.get(), RANDOM_SEED_FILE_SIZE_MIN);
        if (status != EFI_SUCCESS)
            return log_error(status, "Failed to seek to offset of random seed file: %m");
        status = write_and_flush(handle.get(), seed.get(), size - RANDOM_SEED_FILE_SIZE_MIN);
        if (status != EFI_SUCCESS)
            return status;
        status = handle->SetPosition(handle.get(), 0);
        if (status != EFI_SUCCESS)
            return log_error(status, "Failed to seek to beginning of random seed file: %m");
    }

    status = write_and_flush(handle.get(), file_seed, sizeof(file_seed));
    if (status != EFI_SUCCESS)
        return status;

    // The table lives in memory the operating system keeps; the kernel image merges and frees it.
    const size_t table_size = sizeof(RandomSeedTable) + RANDOM_SEED_DESIRED_SIZE;
    RandomSeedTable *table = nullptr;
    status = BS->AllocatePool(EfiACPIReclaimMemory, table_size, (void **)&table);
    if (status != EFI_SUCCESS || !table)
        return log_error(status != EFI_SUCCESS ? status : EFI_OUT_OF_RESOURCES,
                         "Failed to allocate EFI table for random seed: %m");
    new_table.reset(table, table_size);
    new_table->size = RANDOM_SEED_DESIRED_SIZE;
    derive_seed(base, 0x01, table_seed);
    __builtin_memcpy(new_table->seed, table_seed, sizeof(table_seed));

    status = BS->InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, new_table.get());
    if (status != EFI_SUCCESS)
        return log_error(status, "Failed to install EFI table for random seed: %m");
    // The firmware's table list owns it now.
    (void)new_table.release();

    if (previous_table) {
        explicit_bzero_safe(previous_table->seed, previous_table->size);
        previous_table->size = 0;
        firmware_free_pool(previous_table);
    }
    return EFI_SUCCESS;
}
