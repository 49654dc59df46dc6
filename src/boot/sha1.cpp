// SHA-1 (FIPS 180-4), used for the hardware IDs.
#include "sha1.h"

#include "log.h"
#include "util.h"

// n must lie between 1 and 31, because 0 would shift by the full 32 bits, which is undefined.
static inline uint32_t rol32(uint32_t x, unsigned n) {
    return (x << n) | (x >> (32 - n));
}

// The buffer needs no clearing: a zero bit count marks it as empty.
void sha1_init_state(Sha1State *ctx) {
    assert_fatal(ctx);
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->state[4] = 0xc3d2e1f0;
    ctx->count[0] = ctx->count[1] = 0;
}

// Reads the words byte by byte as big-endian, so block needs no alignment.
void sha1_process_block(Sha1State *ctx, const uint8_t block[64]) {
    assert_fatal(ctx);

    uint32_t W[80];
    for (unsigned t = 0; t < 16; t++)
        W[t] = (uint32_t)block[4 * t] << 24 | (uint32_t)block[4 * t + 1] << 16 |
               (uint32_t)block[4 * t + 2] << 8 | (uint32_t)block[4 * t + 3];
    for (unsigned t = 16; t < 80; t++)
        W[t] = rol32(W[t - 3] ^ W[t - 8] ^ W[t - 14] ^ W[t - 16], 1);

    uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3], e = ctx->state[4];
    for (unsigned t = 0; t < 80; t++) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        uint32_t tmp = rol32(a, 5) + f + e + k + W[t];
        e = d;
        d = c;
        c = rol32(b, 30);
        b = a;
        a = tmp;
    }
    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
    ctx->state[4] += e;
}

void sha1_process_bytes(const void *data, size_t length, Sha1State *ctx) {
    assert_fatal(ctx);
    if (length == 0)
        return;

    const uint8_t *p = (const uint8_t *)data;
    // count[0] holds the low half of the bit count, so this is the number of bytes waiting in the
    // buffer.
    size_t j = (ctx->count[0] >> 3) & 63;

    uint32_t old = ctx->count[0];
    // A sum below the old value means the low word wrapped: 0xfffffff8 plus one byte gives 0 and
    // carries. The bits that length << 3 loses above 32 are added separately.
    ctx->count[0] += (uint32_t)(length << 3);
    if (ctx->count[0] < old)
        ctx->count[1]++;
    ctx->count[1] += (uint32_t)(length >> 29);

    size_t i = 0;
    // With j = 60 and length = 100, 4 bytes complete the buffer, 64 are hashed straight from the
    // input and 32 are kept.
    if (j + length > 63) {
        i = 64 - j;
        __builtin_memcpy(&ctx->buffer[j], p, i);
        sha1_process_block(ctx, ctx->buffer);
        for (; i + 63 < length; i += 64)
            sha1_process_block(ctx, p + i);
        j = 0;
    }
    __builtin_memcpy(&ctx->buffer[j], p + i, length - i);
}

void sha1_finish_digest(Sha1State *ctx, uint8_t out[SHA1_DIGEST_SIZE]) {
    assert_fatal(ctx);
    assert_fatal(out);

    // Saved before padding, since the padding calls advance count too.
    uint8_t final_count[8];
    for (unsigned i = 0; i < 8; i++)
        final_count[i] = (uint8_t)(ctx->count[i < 4 ? 1 : 0] >> ((3 - (i & 3)) * 8));

    uint8_t c = 0x80;
    sha1_process_bytes(&c, 1, ctx);
    c = 0;
    // Pads to byte 56 of a block, leaving room for the length. A 60-byte message takes 0x80 and 59
    // zeros, spilling into a second block.
    while ((ctx->count[0] & 504) != 448)
        sha1_process_bytes(&c, 1, ctx);
    sha1_process_bytes(final_count, 8, ctx);

    for (unsigned i = 0; i < SHA1_DIGEST_SIZE; i++)
        out[i] = (uint8_t)(ctx->state[i >> 2] >> ((3 - (i & 3)) * 8));

    explicit_bzero_safe(ctx, sizeof(*ctx));
}
