// The random-seed refresh: every entropy source is hashed into one base value; the seed file gets
// one value derived from it and the kernel, through a configuration table, another.
#include "random-seed.h"

#include "efivars.h"
#include "file-util.h"
#include "log.h"
#include "sha256-fundamental.h"
#include "util.h"

static_assert(sizeof(RANDOM_SEED_LABEL) - 1 == 33);

EFI_STATUS acquire_rng(void *ret, size_t size) {
    assert_fatal(ret);

    EFI_RNG_PROTOCOL *rng = nullptr;
    EFI_STATUS err = BS->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, (void **)&rng);
    if (err != EFI_SUCCESS)
        return err;
    if (!rng)
        return EFI_UNSUPPORTED;

    err = rng->GetRNG(rng, nullptr, size, (uint8_t *)ret);
    if (err == EFI_NOT_READY)
        return err;
    if (err != EFI_SUCCESS)
        return log_warning(err, "Failed to acquire RNG data, proceeding without: %m");
    return EFI_SUCCESS;
}

EFI_STATUS acquire_system_token(void **ret, size_t *ret_size) {
    assert_fatal(ret);
    assert_fatal(ret_size);

    void *data = nullptr;
    size_t size = 0;
    EFI_STATUS err = efivar_get_raw(&LOADER_VENDOR_GUID, u"LoaderSystemToken", &data, &size);
    if (err == EFI_NOT_FOUND)
        return err;
    if (err != EFI_SUCCESS)
        return log_error(err, "Failed to read LoaderSystemToken EFI variable: %m");
    if (size == 0) {
        pool_free(data);
        return log_error(EFI_NOT_FOUND, "System token too short, ignoring.");
    }

    *ret = data;
    *ret_size = size;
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
static EFI_STATUS write_and_flush(EFI_FILE_PROTOCOL *handle, const void *data, size_t size) {
    UINTN wsize = size;
    EFI_STATUS err = handle->Write(handle, &wsize, (void *)data);
    if (err != EFI_SUCCESS)
        return log_error(err, "Failed to write random seed file: %m");
    if (wsize != size)
        return log_error(EFI_PROTOCOL_ERROR, "Short write on random seed file.");

    err = handle->Flush(handle);
    if (err != EFI_SUCCESS)
        return log_error(err, "Failed to flush random seed file: %m");
    return EFI_SUCCESS;
}

EFI_STATUS process_random_seed(EFI_FILE_PROTOCOL *root_dir) {
    assert_fatal(root_dir);

    uint8_t random_bytes[RANDOM_SEED_DESIRED_SIZE], base[SHA256_DIGEST_SIZE];
    uint8_t file_seed[SHA256_DIGEST_SIZE], table_seed[SHA256_DIGEST_SIZE];
    Sha256State hash;
    RandomSeedTable *previous_table = nullptr, *new_table = nullptr;
    EFI_FILE_PROTOCOL *handle = nullptr;
    EFI_FILE_INFO *info = nullptr;
    uint8_t *seed = nullptr;
    void *system_token = nullptr;
    size_t size = 0, system_token_size = 0;
    bool seeded_by_efi = false;
    uint64_t counter = 0;
    EFI_TIME now = {};
    UINTN rsize;
    EFI_STATUS err;

    sha256_init_state(&hash);
    sha256_process_bytes(RANDOM_SEED_LABEL, sizeof(RANDOM_SEED_LABEL) - 1, &hash);

    // A table a boot loader installed before us: hashed in full, whatever its size.
    previous_table = (RandomSeedTable *)find_configuration_table(&RANDOM_SEED_TABLE_GUID);
    if (!previous_table)
        hash_length(&hash, 0);
    else {
        hash_sized(&hash, previous_table->seed, previous_table->size);
        seeded_by_efi = previous_table->size >= RANDOM_SEED_DESIRED_SIZE;
    }

    err = acquire_rng(random_bytes, sizeof(random_bytes));
    if (err != EFI_SUCCESS) {
        // Under Secure Boot the file alone is not trusted to be secret enough.
        if (!seeded_by_efi && secure_boot_is_enabled())
            goto finish;
        hash_length(&hash, 0);
    } else {
        seeded_by_efi = true;
        hash_sized(&hash, random_bytes, sizeof(random_bytes));
    }

    err = acquire_system_token(&system_token, &system_token_size);
    if (err != EFI_SUCCESS) {
        if (!seeded_by_efi)
            goto finish;
        hash_length(&hash, 0);
    } else if (system_token_size < RANDOM_SEED_DESIRED_SIZE && !seeded_by_efi) {
        err = EFI_NOT_FOUND;
        goto finish;
    } else {
        hash_sized(&hash, system_token, system_token_size);
        explicit_bzero_safe(system_token, system_token_size);
    }

    err = root_dir->Open(root_dir, &handle, RANDOM_SEED_FILE_PATH, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
    if (err != EFI_SUCCESS) {
        handle = nullptr;
        if (err != EFI_NOT_FOUND && err != EFI_WRITE_PROTECTED)
            log_error(err, "Failed to open random seed file: %m");
        goto finish;
    }

    err = get_file_info(handle, &info);
    if (err != EFI_SUCCESS) {
        log_error(err, "Failed to get file info for random seed: %m");
        goto finish;
    }

    if (info->FileSize < RANDOM_SEED_FILE_SIZE_MIN) {
        err = log_error(EFI_INVALID_PARAMETER, "Random seed file is too short.");
        goto finish;
    }
    if (info->FileSize > RANDOM_SEED_FILE_SIZE_MAX) {
        err = log_error(EFI_INVALID_PARAMETER, "Random seed file is too large.");
        goto finish;
    }
    size = (size_t)info->FileSize;

    seed = (uint8_t *)xmalloc(size);
    rsize = size;
    err = handle->Read(handle, &rsize, seed);
    if (err != EFI_SUCCESS) {
        log_error(err, "Failed to read random seed file: %m");
        goto finish;
    }
    if (rsize != size) {
        // What was read is wiped with the rest of the buffer below.
        err = log_error(EFI_PROTOCOL_ERROR, "Short read on random seed file.");
        goto finish;
    }

    hash_sized(&hash, seed, size);
    // From here on the buffer is the source of the zeros written over the file's tail.
    explicit_bzero_safe(seed, size);

    err = handle->SetPosition(handle, 0);
    if (err != EFI_SUCCESS) {
        log_error(err, "Failed to seek to beginning of random seed file: %m");
        goto finish;
    }

    err = BS->GetNextMonotonicCount(&counter);
    if (err != EFI_SUCCESS && !seeded_by_efi) {
        log_error(err, "Failed to acquire UEFI monotonic counter: %m");
        goto finish;
    }
    hash_sized(&hash, &counter, sizeof(counter));

    err = RT->GetTime(&now, nullptr);
    if (err == EFI_SUCCESS)
        hash_sized(&hash, &now, sizeof(now));
    else
        hash_length(&hash, 0);

    sha256_finish_digest(&hash, base);
    derive_seed(base, 0x00, file_seed);

    // The zero tail first, so that the new seed is never followed by old seed bytes on disk.
    if (size > RANDOM_SEED_FILE_SIZE_MIN) {
        err = handle->SetPosition(handle, RANDOM_SEED_FILE_SIZE_MIN);
        if (err != EFI_SUCCESS) {
            log_error(err, "Failed to seek to offset of random seed file: %m");
            goto finish;
        }
        err = write_and_flush(handle, seed, size - RANDOM_SEED_FILE_SIZE_MIN);
        if (err != EFI_SUCCESS)
            goto finish;
        err = handle->SetPosition(handle, 0);
        if (err != EFI_SUCCESS) {
            log_error(err, "Failed to seek to beginning of random seed file: %m");
            goto finish;
        }
    }

    err = write_and_flush(handle, file_seed, sizeof(file_seed));
    if (err != EFI_SUCCESS)
        goto finish;

    // The table lives in memory the operating system keeps; the kernel image merges and frees it.
    err = BS->AllocatePool(EfiACPIReclaimMemory, sizeof(RandomSeedTable) + RANDOM_SEED_DESIRED_SIZE,
                           (void **)&new_table);
    if (err != EFI_SUCCESS || !new_table) {
        new_table = nullptr;
        err = log_error(err != EFI_SUCCESS ? err : EFI_OUT_OF_RESOURCES,
                        "Failed to allocate EFI table for random seed: %m");
        goto finish;
    }
    new_table->size = RANDOM_SEED_DESIRED_SIZE;
    derive_seed(base, 0x01, table_seed);
    __builtin_memcpy(new_table->seed, table_seed, sizeof(table_seed));

    err = BS->InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, new_table);
    if (err != EFI_SUCCESS) {
        log_error(err, "Failed to install EFI table for random seed: %m");
        goto finish;
    }
    // The firmware's table list owns it now.
    new_table = nullptr;

    if (previous_table) {
        explicit_bzero_safe(previous_table->seed, previous_table->size);
        previous_table->size = 0;
        BS->FreePool(previous_table);
    }
    err = EFI_SUCCESS;

finish:
    explicit_bzero_safe(random_bytes, sizeof(random_bytes));
    explicit_bzero_safe(&hash, sizeof(hash));
    explicit_bzero_safe(base, sizeof(base));
    explicit_bzero_safe(file_seed, sizeof(file_seed));
    explicit_bzero_safe(table_seed, sizeof(table_seed));
    explicit_bzero_safe(&counter, sizeof(counter));
    explicit_bzero_safe(&now, sizeof(now));
    if (new_table) {
        explicit_bzero_safe(new_table, sizeof(RandomSeedTable) + RANDOM_SEED_DESIRED_SIZE);
        BS->FreePool(new_table);
    }
    if (system_token) {
        explicit_bzero_safe(system_token, system_token_size);
        BS->FreePool(system_token);
    }
    if (seed) {
        explicit_bzero_safe(seed, size);
        BS->FreePool(seed);
    }
    pool_free(info);
    if (handle)
        handle->Close(handle);
    return err;
}
