// SHA-256 and SHA-1 against the standard's vectors and against OpenSSL, however the input is split.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fake-firmware.h"
#include "sha1.h"
#include "sha256-fundamental.h"
#include "util.h"

namespace {

// Lower case with the high half of each byte first, so 0xba gives "ba". The expected strings in
// the test tables are compared in this form.
std::string hex(const uint8_t *d, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

// Feeds `data` in pieces whose sizes cycle through `pieces` (empty: one run).
std::string sha256_of(const uint8_t *data, size_t n, const std::vector<size_t> &pieces = {}) {
    Sha256State ctx;
    sha256_init_state(&ctx);
    size_t off = 0, k = 0;
    while (off < n) {
        // Cuts the last piece to what is left: 100 bytes in pieces of 63 are fed as 63 and 37. A
        // piece size of 0 would never advance, so pieces must hold positive sizes. With n of 0 the
        // loop is skipped and the digest comes from init and finish alone.
        size_t step = pieces.empty() ? n : std::min(pieces[k++ % pieces.size()], n - off);
        sha256_process_bytes(data + off, step, &ctx);
        off += step;
    }
    uint8_t out[SHA256_DIGEST_SIZE];
    // Compares pointers, not digests: the finish must return the output buffer it was given.
    EXPECT_EQ(sha256_finish_digest(&ctx, out), out);
    return hex(out, sizeof(out));
}

std::string sha1_of(const uint8_t *data, size_t n, const std::vector<size_t> &pieces = {}) {
    Sha1State ctx;
    sha1_init_state(&ctx);
    size_t off = 0, k = 0;
    while (off < n) {
        size_t step = pieces.empty() ? n : std::min(pieces[k++ % pieces.size()], n - off);
        sha1_process_bytes(data + off, step, &ctx);
        off += step;
    }
    uint8_t out[SHA1_DIGEST_SIZE];
    sha1_finish_digest(&ctx, out);
    Sha1State zero;
    // memset clears padding bytes as well, which the memcmp over the whole struct also compares.
    memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(memcmp(&ctx, &zero, sizeof(ctx)), 0) << "the finished context is wiped";
    return hex(out, sizeof(out));
}

// The reference value, computed in one call, so it does not depend on how the code under test
// splits its input.
std::string openssl_sha256(const uint8_t *d, size_t n) {
    uint8_t out[SHA256_DIGEST_LENGTH];
    SHA256(d, n, out);
    return hex(out, sizeof(out));
}
std::string openssl_sha1(const uint8_t *d, size_t n) {
    uint8_t out[SHA_DIGEST_LENGTH];
    SHA1(d, n, out);
    return hex(out, sizeof(out));
}

class Sha : public testing::Test {
protected:
    // The hashes only need the firmware for their (never failing) assertions.
    void SetUp() override { fw.bind(ST, BS, RT); }
    fake::Firmware fw;
};

TEST_F(Sha, StandardVectors) {
    const struct {
        std::string msg;
        const char *sha256, *sha1;
    } cases[] = {
        { "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
          "da39a3ee5e6b4b0d3255bfef95601890afd80709" },
        { "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
          "a9993e364706816aba3e25717850c26c9cd0d89d" },
        { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
          "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
          "84983e441c3bd26ebaae4aa1f95129e5e54670f1" },
        { std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
          "34aa973cd4c4daa4f61eeb2bdbad27316534016f" },
    };
    // Both hashes work on 64-byte blocks. Pieces of 63, 64 and 65 leave a partial block, fill one
    // exactly or spill over, and the mixed list moves between these states within one message.
    const std::vector<size_t> splits[] = { {}, { 1 }, { 63 }, { 64 }, { 65 }, { 127 }, { 1, 63, 64, 65, 127, 3 } };
    for (auto &c : cases) {
        const uint8_t *d = (const uint8_t *)c.msg.data();
        for (auto &s : splits) {
            // Looks only at the first piece, so the mixed list, which also starts with 1, is left
            // out for the million-byte message too.
            if (c.msg.size() > 100000 && !s.empty() && s[0] == 1)
                continue; // a million single-byte calls add nothing over the others
            EXPECT_EQ(sha256_of(d, c.msg.size(), s), c.sha256) << c.msg.size() << " bytes";
            EXPECT_EQ(sha1_of(d, c.msg.size(), s), c.sha1) << c.msg.size() << " bytes";
        }
    }
}

TEST_F(Sha, AgreesWithOpenSsl) {
    // A fixed seed makes every run use the same data, lengths and splits, so a failure can be
    // repeated.
    std::mt19937_64 rng(0x5eed);
    // The spare 8 bytes leave room for the shifted start: the longest input is 4999 bytes and the
    // largest shift is 4.
    std::vector<uint8_t> storage(5000 + 8);
    for (auto &b : storage)
        b = (uint8_t)rng();

    // Padding adds one byte and an 8-byte length. 55 bytes just fit in a block, 55 + 1 + 8 = 64,
    // while 56 need a second one. 119 and 120 are the same edge one block later, and the others
    // lie at or next to block ends.
    std::vector<size_t> lengths = { 0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 191, 192, 4096 };
    for (int i = 0; i < 40; i++)
        lengths.push_back(rng() % 5000);

    for (size_t len : lengths)
        for (size_t misalign : { 0, 1, 3, 4 }) {
            // Shifts the start so that word-wise reads meet aligned and unaligned addresses.
            const uint8_t *d = storage.data() + misalign;
            std::string want256 = openssl_sha256(d, len), want1 = openssl_sha1(d, len);
            std::vector<size_t> random_split;
            for (int k = 0; k < 5; k++)
                random_split.push_back(1 + rng() % 200);
            // The pieces 55 and 9 add up to 64, so every second call ends exactly on a block
            // boundary. The random sizes run from 1 to 200 and are never 0.
            for (const std::vector<size_t> &s : { std::vector<size_t>{}, std::vector<size_t>{ 1, 63, 64, 65, 127 },
                                                  std::vector<size_t>{ 55, 9 }, random_split }) {
                ASSERT_EQ(sha256_of(d, len, s), want256) << len << " bytes at +" << misalign;
                ASSERT_EQ(sha1_of(d, len, s), want1) << len << " bytes at +" << misalign;
            }
        }
}

TEST_F(Sha, ZeroLengthCallsChangeNothing) {
    uint8_t data[100];
    for (size_t i = 0; i < sizeof(data); i++)
        data[i] = (uint8_t)i;

    Sha256State a;
    sha256_init_state(&a);
    // 70 bytes leave one block hashed and 6 bytes waiting, so a zero-length call that disturbed
    // either the hash state or the buffered rest would be noticed.
    sha256_process_bytes(data, 70, &a);
    Sha256State a_copy = a;
    sha256_process_bytes(data, 0, &a);
    // A null pointer is acceptable when the length is 0.
    sha256_process_bytes(nullptr, 0, &a);
    EXPECT_EQ(memcmp(&a, &a_copy, sizeof(a)), 0);

    Sha1State b;
    sha1_init_state(&b);
    sha1_process_bytes(data, 70, &b);
    Sha1State b_copy = b;
    sha1_process_bytes(data, 0, &b);
    EXPECT_EQ(memcmp(&b, &b_copy, sizeof(b)), 0);
}

TEST_F(Sha, Sha256BlockCountsItsBytes) {
    // The block routine is usable on its own: 2 blocks then the finish of the rest.
    uint8_t data[150];
    // 7 is odd, so the values do not repeat within 256 bytes. The two blocks therefore differ, and
    // hashing one twice or in the wrong order changes the digest.
    for (size_t i = 0; i < sizeof(data); i++)
        data[i] = (uint8_t)(i * 7);
    Sha256State ctx;
    sha256_init_state(&ctx);
    sha256_process_block(data, 128, &ctx);
    // The finish appends the message length, so bytes given straight to the block routine have to
    // be counted as well. Here 128 + 22 = 150 bytes must be accounted for.
    EXPECT_EQ(ctx.total[0], 128u);
    sha256_process_bytes(data + 128, 22, &ctx);
    uint8_t out[32];
    sha256_finish_digest(&ctx, out);
    EXPECT_EQ(hex(out, 32), openssl_sha256(data, sizeof(data)));
}

} // namespace
