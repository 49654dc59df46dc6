// SHA-1 (FIPS 180-4), streaming.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define SHA1_DIGEST_SIZE 20

struct Sha1State {
    uint32_t state[5];
    uint32_t count[2]; // message length in bits, low word first
    uint8_t buffer[64];
};

void sha1_init_state(Sha1State *ctx);
// Feeds any number of bytes at any alignment.
void sha1_process_bytes(const void *data, size_t length, Sha1State *ctx);
// The compression function on one 64-byte block.
void sha1_process_block(Sha1State *ctx, const uint8_t block[64]);
// Pads, writes the digest and wipes the whole context.
void sha1_finish_digest(Sha1State *ctx, uint8_t out[SHA1_DIGEST_SIZE]);
