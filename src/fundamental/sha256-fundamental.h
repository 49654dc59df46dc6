// SHA-256 (FIPS 180-4), streaming.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define SHA256_DIGEST_SIZE 32

struct Sha256State {
    uint32_t H[8];
    uint32_t total[2]; // bytes processed, low word first
    uint32_t buflen;
    alignas(8) uint8_t buffer[128];
};

void sha256_init_state(Sha256State *ctx);
// Feeds any number of bytes at any alignment.
void sha256_process_bytes(const void *data, size_t length, Sha256State *ctx);
// Compresses length / 64 whole blocks straight from data; length is a multiple of 64.
void sha256_process_block(const void *data, size_t length, Sha256State *ctx);
// Pads and writes the digest; the context is left as it is (wipe it if the input was secret).
uint8_t *sha256_finish_digest(Sha256State *ctx, uint8_t out[SHA256_DIGEST_SIZE]);
