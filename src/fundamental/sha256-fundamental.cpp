// SHA-256 (FIPS 180-4).
#include "sha256-fundamental.h"

#include "fundamental-support.h"

// Computes SHA-256 over a stream: sha256_init_state comes first, then sha256_process_bytes any
// number of times, then sha256_finish_digest. Input that does not fill a block waits in
// ctx->buffer, and the block function folds whole 64-byte blocks into the eight words of ctx->H.
// ctx->total counts only bytes already handed to the block function, so the finish step adds the
// buffered rest itself.
static const uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must lie in 1..31: with 0 the left shift would be by 32, which is undefined for a 32-bit
// value. The callers here use 2 to 25.
static inline uint32_t ror32(uint32_t x, unsigned n) {
    return (x >> n) | (x << (32 - n));
}

static inline uint32_t load_be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

static inline void store_be32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

void sha256_init_state(Sha256State *ctx) {
    assert_fundamental(ctx);
    ctx->H[0] = 0x6a09e667;
    ctx->H[1] = 0xbb67ae85;
    ctx->H[2] = 0x3c6ef372;
    ctx->H[3] = 0xa54ff53a;
    ctx->H[4] = 0x510e527f;
    ctx->H[5] = 0x9b05688c;
    ctx->H[6] = 0x1f83d9ab;
    ctx->H[7] = 0x5be0cd19;
    ctx->total[0] = ctx->total[1] = 0;
    ctx->buflen = 0;
}

// Joins the two words to one 64-bit count so that the carry out of total[0] reaches total[1].
static void add_total(Sha256State *ctx, uint64_t n) {
    uint64_t t = ((uint64_t)ctx->total[1] << 32 | ctx->total[0]) + n;
    ctx->total[0] = (uint32_t)t;
    ctx->total[1] = (uint32_t)(t >> 32);
}

// Adds the full length to the count first, then compresses one block per turn; H carries the
// result from block to block, so blocks must come in message order.
void sha256_process_block(const void *data, size_t length, Sha256State *ctx) {
    assert_fundamental(ctx);

    const uint8_t *p = (const uint8_t *)data;
    add_total(ctx, length);

    for (size_t blocks = length / 64; blocks > 0; blocks--, p += 64) {
        uint32_t W[64];
        for (unsigned t = 0; t < 16; t++)
            W[t] = load_be32(p + 4 * t);
        // Stretches the 16 message words to 64, each from four earlier ones, so W must be filled
        // in rising order.
        for (unsigned t = 16; t < 64; t++) {
            uint32_t s0 = ror32(W[t - 15], 7) ^ ror32(W[t - 15], 18) ^ (W[t - 15] >> 3);
            uint32_t s1 = ror32(W[t - 2], 17) ^ ror32(W[t - 2], 19) ^ (W[t - 2] >> 10);
            W[t] = W[t - 16] + s0 + W[t - 7] + s1;
        }

        uint32_t a = ctx->H[0], b = ctx->H[1], c = ctx->H[2], d = ctx->H[3];
        uint32_t e = ctx->H[4], f = ctx->H[5], g = ctx->H[6], h = ctx->H[7];
        for (unsigned t = 0; t < 64; t++) {
            uint32_t S1 = ror32(e, 6) ^ ror32(e, 11) ^ ror32(e, 25);
            uint32_t ch = (e & f) ^ (~e & g);
            uint32_t t1 = h + S1 + ch + K[t] + W[t];
            uint32_t S0 = ror32(a, 2) ^ ror32(a, 13) ^ ror32(a, 22);
            uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            uint32_t t2 = S0 + maj;
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        ctx->H[0] += a;
        ctx->H[1] += b;
        ctx->H[2] += c;
        ctx->H[3] += d;
        ctx->H[4] += e;
        ctx->H[5] += f;
        ctx->H[6] += g;
        ctx->H[7] += h;
    }
}

void sha256_process_bytes(const void *data, size_t length, Sha256State *ctx) {
    assert_fundamental(ctx);
    if (length == 0)
        return;

    const uint8_t *p = (const uint8_t *)data;

    if (ctx->buflen != 0) {
        size_t left = ctx->buflen;
        // Tops the buffer up to at most 128 bytes. With 60 bytes waiting and 10 new ones, add is
        // 10 and buflen 70; one block is compressed and the last 6 bytes move to the front.
        size_t add = 128 - left < length ? 128 - left : length;
        __builtin_memcpy(&ctx->buffer[left], p, add);
        ctx->buflen += (uint32_t)add;

        if (ctx->buflen > 64) {
            size_t whole = ctx->buflen & ~(size_t)63;
            sha256_process_block(ctx->buffer, whole, ctx);
            ctx->buflen &= 63;
            __builtin_memmove(ctx->buffer, &ctx->buffer[whole], ctx->buflen);
        }
        p += add;
        length -= add;
    }

    // Input still left here means the top-up filled all 128 bytes and both blocks were compressed,
    // so the buffer is empty and can serve as scratch space for unaligned blocks.
    if (length >= 64) {
        if (((uintptr_t)p & 3) == 0) {
            size_t whole = length & ~(size_t)63;
            sha256_process_block(p, whole, ctx);
            p += whole;
            length &= 63;
        } else
            while (length >= 64) {
                __builtin_memcpy(ctx->buffer, p, 64);
                sha256_process_block(ctx->buffer, 64, ctx);
                p += 64;
                length -= 64;
            }
    }

    if (length > 0) {
        size_t left = ctx->buflen;
        __builtin_memcpy(&ctx->buffer[left], p, length);
        left += length;
        if (left >= 64) {
            sha256_process_block(ctx->buffer, 64, ctx);
            left -= 64;
            __builtin_memmove(ctx->buffer, &ctx->buffer[64], left);
        }
        ctx->buflen = (uint32_t)left;
    }
}

uint8_t *sha256_finish_digest(Sha256State *ctx, uint8_t out[SHA256_DIGEST_SIZE]) {
    assert_fundamental(ctx);
    assert_fundamental(out);

    size_t bytes = ctx->buflen;
    add_total(ctx, bytes);
    // The length in bits must be taken before the last compression, which adds the padding to
    // total as well.
    uint64_t bits = ((uint64_t)ctx->total[1] << 32 | ctx->total[0]) << 3;

    // The 0x80 byte and the 8 length bytes must fit behind the data. With 55 bytes they just fill
    // one block; with 56 a second block is needed.
    size_t size = bytes < 56 ? 64 : 128;
    ctx->buffer[bytes] = 0x80;
    __builtin_memset(&ctx->buffer[bytes + 1], 0, size - 8 - bytes - 1);
    for (unsigned i = 0; i < 8; i++)
        ctx->buffer[size - 8 + i] = (uint8_t)(bits >> (56 - 8 * i));

    sha256_process_block(ctx->buffer, size, ctx);

    for (unsigned i = 0; i < 8; i++)
        store_be32(out + 4 * i, ctx->H[i]);
    return out;
}
