// DES, triple DES, RC2 and AES-128: published known answers, both modes against OpenSSL's
// own EVP ciphers, and the refusals.

// The low-level RC2 API is the independent reference for effective key lengths.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/rc2.h>

#include "maths_test_util.h"
#include "platform/maths/maths.h"

namespace qx {
namespace {

using test::PrintTo;
using test::Bytes;
using test::Hex;
using test::Pattern;
using test::ToHex;

using CipherFn = uint16_t (*)(const uint8_t*, uint32_t, const uint8_t*, uint32_t, int16_t, uint8_t*,
                              uint32_t*);

// Pairs the encrypt and decrypt routines of one cipher, so each parameterized test can run both
// directions through the same `CipherFn` signature and tell the ciphers apart by address (as
// `Reference` does for `kRc2`).
struct Family {
    const char* name;
    CipherFn encrypt;
    CipherFn decrypt;
};
const Family kTripleDes{"TripleDes", MathTripleDesEncrypt, MathTripleDesDecrypt};
const Family kDes{"Des", MathDesEncrypt, MathDesDecrypt};
const Family kRc2{"Rc2", MathRc2Encrypt, MathRc2Decrypt};
const Family kAes{"Aes", MathAesEncrypt, MathAesDecrypt};

// Runs one routine and returns its output, failing the test on a non-success status.
Bytes Cipher(CipherFn fn, const Bytes& in, const Bytes& key, int16_t mode) {
    // Eight spare bytes over the input length, filled with 0xEE, so a routine that reports a
    // shorter length than it writes still leaves visible junk if the resize below is skipped.
    Bytes out(in.size() + 8, 0xEE);
    // `out_len` goes in as the buffer capacity and comes back as the length written. For a CBC
    // call with an 8-byte IV and 40 data bytes, it goes in as 56 and comes back as 40.
    uint32_t out_len = static_cast<uint32_t>(out.size());
    const uint16_t status = fn(in.data(), static_cast<uint32_t>(in.size()), key.data(),
                               static_cast<uint32_t>(key.size()), mode, out.data(), &out_len);
    EXPECT_EQ(status, kSwSuccess);
    // An empty result makes the caller's comparison fail as well, so a refused call cannot pass as
    // a match.
    if (status != kSwSuccess) return {};
    out.resize(out_len);
    return out;
}

Bytes Concat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// --- Published known answers (ECB, both directions) -----------------------------------

struct KnownAnswer {
    const char* name;
    const Family* family;
    const char* key;
    const char* plain;
    const char* cipher;
};

class KnownAnswerTest : public ::testing::TestWithParam<KnownAnswer> {};

TEST_P(KnownAnswerTest, EncryptsAndDecryptsTheVector) {
    const KnownAnswer& v = GetParam();
    // Mode 0 is ECB here. Results are compared as hex strings so that a mismatch prints readable
    // text instead of byte vectors.
    EXPECT_EQ(ToHex(Cipher(v.family->encrypt, Hex(v.plain), Hex(v.key), 0)), ToHex(Hex(v.cipher)));
    EXPECT_EQ(ToHex(Cipher(v.family->decrypt, Hex(v.cipher), Hex(v.key), 0)), ToHex(Hex(v.plain)));
}

INSTANTIATE_TEST_SUITE_P(
    Published, KnownAnswerTest,
    ::testing::Values(
        // DES: the classic worked example, FIPS 81 / NBS validation entries, SP 800-17.
        KnownAnswer{"DesWorkedExample", &kDes, "133457799BBCDFF1", "0123456789ABCDEF",
                    "85E813540F0AB405"},
        KnownAnswer{"DesZeroOutput", &kDes, "0E329232EA6D0D73", "8787878787878787",
                    "0000000000000000"},
        KnownAnswer{"DesNowIsT", &kDes, "0123456789ABCDEF", "4E6F772069732074",
                    "3FA40E8A984D4815"},
        KnownAnswer{"DesVariablePlaintext1", &kDes, "0101010101010101", "8000000000000000",
                    "95F8A5E5DD31D900"},
        KnownAnswer{"DesVariableKey1", &kDes, "8001010101010101", "0000000000000000",
                    "95A8D72813DAA94D"},
        // Three-key triple DES: the SP 800-67 example (three blocks).
        KnownAnswer{"TripleDes3KeySp80067", &kTripleDes,
                    "0123456789ABCDEF 23456789ABCDEF01 456789ABCDEF0123",
                    "5468652071756663 6B2062726F776E20 666F78206A756D70",
                    "A826FD8CE53B855F CCE21C8112256FE6 68D5C05DD9B6B900"},
        // Two-key triple DES with K1 = K2 collapses to single DES (compatibility mode),
        // so the DES worked example must come out.
        KnownAnswer{"TripleDes2KeyEqualHalves", &kTripleDes, "133457799BBCDFF1 133457799BBCDFF1",
                    "0123456789ABCDEF", "85E813540F0AB405"},
        // RC2, RFC 2268 section 5: effective key length 8 x key length.
        KnownAnswer{"Rc2Rfc2268Ones", &kRc2, "ffffffffffffffff", "ffffffffffffffff",
                    "278b27e42e2f0d49"},
        KnownAnswer{"Rc2Rfc2268Key30", &kRc2, "3000000000000000", "1000000000000001",
                    "30649edf9be7d2c2"},
        KnownAnswer{"Rc2Rfc2268Key128Bits", &kRc2, "88bca90e90875a7f0f79c384627bafb2",
                    "0000000000000000", "2269552ab0f85ca6"},
        // AES-128: FIPS 197 appendix C.1, and the SP 800-38A ECB example (four blocks).
        KnownAnswer{"Aes128Fips197", &kAes, "000102030405060708090a0b0c0d0e0f",
                    "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        KnownAnswer{"Aes128Sp80038aEcb", &kAes, "2b7e151628aed2a6abf7158809cf4f3c",
                    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
                    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710",
                    "3ad77bb40d7a3660a89ecaf32466ef97 f5d3d58503b9699de785895a96fdbaaf"
                    "43b1cd7f598ece23881b00e3ed030688 7b0c785e27e8ad3f8223207104725dd4"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two-key triple DES is three-key triple DES with K3 = K1, in both modes.
TEST(TripleDes, TwoKeyIsThreeKeyWithK3EqualK1) {
    // 40 bytes: in mode 1 the first 8 are the IV, leaving four 8-byte blocks; in mode 0 all 40 are
    // five ECB blocks. The keys are 16 bytes (K1 K2) and 24 bytes (K1 K2 K1).
    const Bytes k1 = Pattern(8, 1), k2 = Pattern(8, 2);
    const Bytes data = Pattern(8 + 32, 3);
    for (int16_t mode : {int16_t{0}, int16_t{1}}) {
        // Each mode must give identical output for the two key forms, so the 16-byte key has to be
        // expanded with K3 = K1.
        EXPECT_EQ(Cipher(MathTripleDesEncrypt, data, Concat(k1, k2), mode),
                  Cipher(MathTripleDesEncrypt, data, Concat(Concat(k1, k2), k1), mode))
            << "mode " << mode;
    }
}

// RC2's effective key length must follow the key length for every length the routines
// accept, not only the 8- and 16-byte ones of the published vectors. The low-level
// RC2_set_key takes the effective length explicitly, so it is an independent reference.
class Rc2KeyLengthTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(Rc2KeyLengthTest, MatchesRc2WithEffectiveBitsEightTimesKeyLength) {
    const uint32_t key_len = GetParam();
    // Key and plaintext patterns are seeded from the length, so each parameter uses different
    // bytes.
    const Bytes key = Pattern(key_len, key_len);
    const Bytes plain = Pattern(24, 100 + key_len);

    RC2_KEY schedule;
    // The last argument is the effective key length in bits. For a 5-byte key that is 40, and for
    // the 128-byte maximum it is 1024.
    RC2_set_key(&schedule, static_cast<int>(key_len), key.data(), static_cast<int>(8 * key_len));
    Bytes expected(plain.size());
    // RC2_ecb_encrypt handles one 8-byte block per call, so the 24-byte plaintext takes three
    // calls.
    for (size_t i = 0; i < plain.size(); i += 8)
        RC2_ecb_encrypt(plain.data() + i, expected.data() + i, &schedule, RC2_ENCRYPT);

    EXPECT_EQ(ToHex(Cipher(MathRc2Encrypt, plain, key, 0)), ToHex(expected));
    // Decrypting the reference ciphertext must give back the plaintext, which checks the decrypt
    // routine against the same independent reference.
    EXPECT_EQ(Cipher(MathRc2Decrypt, expected, key, 0), plain);
}

// Lengths span the smallest key, odd and non-power-of-two sizes, the published 8 and 16, and the
// 128-byte upper end; 0 and 129 are covered by the refusal cases.
INSTANTIATE_TEST_SUITE_P(KeyLengths, Rc2KeyLengthTest, ::testing::Values(1u, 5u, 8u, 16u, 33u, 128u));

// --- Both modes against OpenSSL's own EVP ciphers -----------------------------------------

struct ModeCase {
    const char* name;
    const Family* family;
    const char* ecb_name;  // the same cipher as OpenSSL names it
    const char* cbc_name;
    uint32_t key_len;
};

class ModeTest : public ::testing::TestWithParam<ModeCase> {
protected:
    // Runs once for the whole suite, before its first test, so every test shares one context and
    // one pair of providers.
    static void SetUpTestSuite() {
        // A context of the test's own, so the reference does not share any state with the
        // library under test.
        lib_ = OSSL_LIB_CTX_new();
        providers_[0] = OSSL_PROVIDER_load(lib_, "default");
        // DES and RC2 live in OpenSSL 3's legacy provider, while the default provider supplies
        // triple DES; with either missing, `EVP_CIPHER_fetch` returns null and `Reference` reports
        // a failure.
        providers_[1] = OSSL_PROVIDER_load(lib_, "legacy");
    }
    static void TearDownTestSuite() {
        // Providers are unloaded before the context that holds them is freed. The pointers are
        // reset so a second teardown would find nothing left to release.
        for (OSSL_PROVIDER*& p : providers_) {
            OSSL_PROVIDER_unload(p);
            p = nullptr;
        }
        OSSL_LIB_CTX_free(lib_);
        lib_ = nullptr;
    }

    // OpenSSL EVP ECB (iv empty) or CBC of data, padding off.
    static Bytes Reference(const ModeCase& c, const Bytes& key, const Bytes& iv, const Bytes& data,
                           bool encrypt) {
        // An empty IV selects the ECB name and a non-empty one the CBC name, so callers choose the
        // mode only through the IV they pass.
        test::CipherPtr cipher(
            EVP_CIPHER_fetch(lib_, iv.empty() ? c.ecb_name : c.cbc_name, nullptr));
        test::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
        // RC2's effective key bits are set to 8 × key length, matching the rule the RC2 key-length
        // test checks. For a 5-byte key that is 40.
        size_t key_bits = 8 * key.size();
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_RC2_KEYBITS, &key_bits),
            OSSL_PARAM_construct_end(),
        };
        const bool rc2 = c.family == &kRc2;
        Bytes out(data.size());
        int n = 0;
        // Order matters. The first init fixes the cipher without a key, then padding is turned off
        // and the key length set, since variable-length RC2 keys must be sized before the key
        // arrives; only then does the second init load the key and IV. Any failing step ends the
        // chain.
        if (!cipher || !ctx ||
            EVP_CipherInit_ex2(ctx.get(), cipher.get(), nullptr, nullptr, encrypt, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
            EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) != 1 ||
            (rc2 && EVP_CIPHER_CTX_set_params(ctx.get(), params) != 1) ||
            EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                               encrypt, nullptr) != 1 ||
            EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) != 1 ||
            n != static_cast<int>(data.size())) {
            ADD_FAILURE() << "reference cipher failed";
            return {};
        }
        return out;
    }

    static OSSL_LIB_CTX* lib_;
    static OSSL_PROVIDER* providers_[2];
};
// Static members of the fixture need these out-of-class definitions. They stay null until
// SetUpTestSuite runs.
OSSL_LIB_CTX* ModeTest::lib_ = nullptr;
OSSL_PROVIDER* ModeTest::providers_[2] = {};

TEST_P(ModeTest, CbcMatchesOpenSslAndDecryptInvertsIt) {
    const ModeCase& c = GetParam();
    const Bytes key = Pattern(c.key_len, 7);
    const Bytes iv = Pattern(8, 8);
    const Bytes plain = Pattern(40, 9);

    // The routine takes IV || plaintext (8 + 40 = 48 bytes) in one buffer, while the reference
    // gets the IV and the 40 plaintext bytes apart.
    const Bytes cipher_text = Cipher(c.family->encrypt, Concat(iv, plain), key, 1);
    // The output is the data part only: as long as the plaintext, no IV block in front.
    EXPECT_EQ(ToHex(cipher_text), ToHex(Reference(c, key, iv, plain, true)));
    // Decrypt takes the same layout, the IV followed by the 40 ciphertext bytes, and must return
    // exactly the plaintext.
    EXPECT_EQ(Cipher(c.family->decrypt, Concat(iv, cipher_text), key, 1), plain);
    // The IV is really used: another one changes the very first block.
    const Bytes other = Cipher(c.family->encrypt, Concat(Pattern(8, 10), plain), key, 1);
    ASSERT_EQ(other.size(), cipher_text.size());
    // Only the first 8 bytes are compared, which is one block for these 8-byte-block ciphers. In
    // CBC the first block is the cipher of P1 XOR IV, so a different IV must change it.
    EXPECT_NE(Bytes(other.begin(), other.begin() + 8), Bytes(cipher_text.begin(), cipher_text.begin() + 8));
}

TEST_P(ModeTest, EcbMatchesOpenSslAndDecryptInvertsIt) {
    const ModeCase& c = GetParam();
    const Bytes key = Pattern(c.key_len, 11);
    const Bytes plain = Pattern(32, 12);
    // 32 bytes are four 8-byte blocks, and the empty IV passed to `Reference` selects OpenSSL's
    // ECB cipher.
    const Bytes ecb = Cipher(c.family->encrypt, plain, key, 0);
    EXPECT_EQ(ToHex(ecb), ToHex(Reference(c, key, {}, plain, true)));
    EXPECT_EQ(Cipher(c.family->decrypt, ecb, key, 0), plain);
}

TEST_P(ModeTest, WorksInPlace) {
    const ModeCase& c = GetParam();
    const Bytes key = Pattern(c.key_len, 13);
    const Bytes iv_and_plain = Pattern(8 + 24, 14);
    // The result of a separate-buffer call is the expected answer: 8 + 24 bytes in, 24 out.
    const Bytes expected = Cipher(c.family->encrypt, iv_and_plain, key, 1);

    // Output written over the input, the IV position included.
    Bytes buffer = iv_and_plain;
    // The capacity passed is the full 32-byte buffer. Only the first `out_len` bytes are checked;
    // the 8 after them are not.
    uint32_t out_len = static_cast<uint32_t>(buffer.size());
    ASSERT_EQ(c.family->encrypt(buffer.data(), static_cast<uint32_t>(buffer.size()), key.data(),
                                c.key_len, 1, buffer.data(), &out_len),
              kSwSuccess);
    EXPECT_EQ(out_len, expected.size());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + out_len), expected);

    // The same in-place check in ECB, on the 24 data bytes without an IV.
    Bytes ecb = Bytes(iv_and_plain.begin() + 8, iv_and_plain.end());
    const Bytes ecb_expected = Cipher(c.family->encrypt, ecb, key, 0);
    out_len = static_cast<uint32_t>(ecb.size());
    ASSERT_EQ(c.family->encrypt(ecb.data(), static_cast<uint32_t>(ecb.size()), key.data(), c.key_len,
                                0, ecb.data(), &out_len),
              kSwSuccess);
    EXPECT_EQ(ecb, ecb_expected);
}

INSTANTIATE_TEST_SUITE_P(
    Ciphers, ModeTest,
    ::testing::Values(ModeCase{"TripleDes2Key", &kTripleDes, "DES-EDE-ECB", "DES-EDE-CBC", 16},
                      ModeCase{"TripleDes3Key", &kTripleDes, "DES-EDE3-ECB", "DES-EDE3-CBC", 24},
                      ModeCase{"Des", &kDes, "DES-ECB", "DES-CBC", 8},
                      ModeCase{"Rc2Key5", &kRc2, "RC2-ECB", "RC2-CBC", 5},
                      ModeCase{"Rc2Key16", &kRc2, "RC2-ECB", "RC2-CBC", 16}),
    [](const auto& info) { return std::string(info.param.name); });

// AES-128 has ECB only: random data of several lengths against OpenSSL's EVP, also in place.
TEST(Aes, EcbMatchesOpenSslInBothDirections) {
    // Uses OpenSSL's default library context, not the suite's own, since AES-128 needs no legacy
    // provider.
    test::CipherPtr reference(EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr));
    ASSERT_TRUE(reference);
    // 16, 48 and 240 are whole 16-byte AES blocks: one, three and fifteen.
    for (size_t n : {16u, 48u, 240u}) {
        // The key seed includes `n`, so each length runs under a different key.
        const Bytes key = Pattern(16, 40 + static_cast<uint32_t>(n)), plain = Pattern(n, 41);
        test::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
        Bytes expected(n);
        int written = 0;
        ASSERT_EQ(EVP_EncryptInit_ex2(ctx.get(), reference.get(), key.data(), nullptr, nullptr), 1);
        // Padding is turned off so the reference output is exactly `n` bytes, as the `written`
        // check below requires.
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), expected.data(), &written, plain.data(), static_cast<int>(n)), 1);
        ASSERT_EQ(written, static_cast<int>(n));

        EXPECT_EQ(ToHex(Cipher(MathAesEncrypt, plain, key, 0)), ToHex(expected));
        Bytes buffer = expected;
        uint32_t out_len = static_cast<uint32_t>(n);
        // Decryption runs in place, the output pointer being the input buffer, and must restore
        // the plaintext.
        ASSERT_EQ(MathAesDecrypt(buffer.data(), static_cast<uint32_t>(n), key.data(), 16, 0, buffer.data(), &out_len),
                  kSwSuccess);
        EXPECT_EQ(buffer, plain);
    }
}

// --- Refusals ------------------------------------------------------------------------------

struct Refusal {
    const char* name;
    const Family* family;
    uint32_t key_len;
    int16_t mode;
    uint32_t in_len;
    uint32_t capacity;
};

class RefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusalTest, RefusesWithoutWriting) {
    const Refusal& r = GetParam();
    // A zero length still gets a one-byte buffer, so the call sees a non-null pointer and only the
    // length can cause the refusal.
    const Bytes key = Pattern(r.key_len == 0 ? 1 : r.key_len, 20);
    const Bytes in = Pattern(r.in_len == 0 ? 1 : r.in_len, 21);
    for (CipherFn fn : {r.family->encrypt, r.family->decrypt}) {
        // Sixteen bytes of 0xA5 beyond the capacity catch a write anywhere, including past the
        // capacity given in `out_len`.
        Bytes out(r.capacity + 16, 0xA5);
        uint32_t out_len = r.capacity;
        EXPECT_EQ(fn(in.data(), r.in_len, key.data(), r.key_len, r.mode, out.data(), &out_len),
                  kMathBadInput);
        // A refused call must leave the in/out length untouched, as well as the buffer.
        EXPECT_EQ(out_len, r.capacity);
        EXPECT_EQ(out, Bytes(r.capacity + 16, 0xA5));
    }
}

INSTANTIATE_TEST_SUITE_P(
    BadArguments, RefusalTest,
    ::testing::Values(
        Refusal{"TripleDesKey8", &kTripleDes, 8, 0, 16, 64},
        Refusal{"TripleDesKey15", &kTripleDes, 15, 0, 16, 64},
        Refusal{"TripleDesKey17", &kTripleDes, 17, 0, 16, 64},
        Refusal{"TripleDesKey32", &kTripleDes, 32, 0, 16, 64},
        Refusal{"DesKey7", &kDes, 7, 0, 16, 64},
        Refusal{"DesKey16", &kDes, 16, 0, 16, 64},
        Refusal{"Rc2Key0", &kRc2, 0, 0, 16, 64},
        Refusal{"Rc2Key129", &kRc2, 129, 0, 16, 64},
        Refusal{"ModeMinus1", &kTripleDes, 16, -1, 16, 64},
        Refusal{"Mode2", &kDes, 8, 2, 16, 64},
        Refusal{"EcbEmpty", &kDes, 8, 0, 0, 64},
        Refusal{"EcbPartialBlock", &kTripleDes, 16, 0, 12, 64},
        Refusal{"EcbBlockPlusOne", &kRc2, 8, 0, 17, 64},
        Refusal{"CbcIvOnly", &kTripleDes, 16, 1, 8, 64},
        Refusal{"CbcPartialBlock", &kDes, 8, 1, 20, 64},
        Refusal{"EcbCapacityShort", &kTripleDes, 24, 0, 32, 31},
        Refusal{"CbcCapacityShort", &kRc2, 16, 1, 32, 23},
        Refusal{"AesKey24", &kAes, 24, 0, 16, 64},
        Refusal{"AesKey8", &kAes, 8, 0, 16, 64},
        Refusal{"AesCbc", &kAes, 16, 1, 32, 64},
        Refusal{"AesHalfBlock", &kAes, 16, 0, 8, 64},
        Refusal{"AesBlockAndHalf", &kAes, 16, 0, 24, 64},
        Refusal{"AesCapacityShort", &kAes, 16, 0, 32, 31}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CipherArguments, NullPointersAreRefused) {
    const Bytes key = Pattern(16, 30), in = Pattern(16, 31);
    Bytes out(16);
    uint32_t out_len = 16;
    // Each of the four pointer arguments is null in turn, the others valid.
    EXPECT_EQ(MathTripleDesEncrypt(nullptr, 16, key.data(), 16, 0, out.data(), &out_len), kMathBadInput);
    EXPECT_EQ(MathTripleDesEncrypt(in.data(), 16, nullptr, 16, 0, out.data(), &out_len), kMathBadInput);
    EXPECT_EQ(MathTripleDesEncrypt(in.data(), 16, key.data(), 16, 0, nullptr, &out_len), kMathBadInput);
    EXPECT_EQ(MathTripleDesEncrypt(in.data(), 16, key.data(), 16, 0, out.data(), nullptr), kMathBadInput);
}

// A CBC result is shorter than its input by the IV, so a buffer of exactly the data
// length is enough.
TEST(CipherArguments, CbcNeedsRoomForTheDataOnly) {
    const Bytes key = Pattern(16, 32), in = Pattern(8 + 16, 33);
    Bytes out(16);
    uint32_t out_len = 16;
    // 24 bytes in: an 8-byte IV and 16 data bytes. The 16-byte buffer is exactly enough, and
    // `out_len` reports 16.
    EXPECT_EQ(MathTripleDesEncrypt(in.data(), 24, key.data(), 16, 1, out.data(), &out_len), kSwSuccess);
    EXPECT_EQ(out_len, 16u);
}

// Each thread keeps its own cipher and digest contexts and all share the fetched
// algorithms; threads started together, each computing the same things many times, must
// all get the single-threaded answers.
TEST(Concurrency, ThreadsGetTheSingleThreadedResults) {
    const Bytes key16 = Pattern(16, 60), key5 = Pattern(5, 61), data = Pattern(8 + 64, 62);
    // Each call builds its own output buffers. `out` is reused between the first two routines, but
    // each result is copied into `results` before the next call overwrites it.
    auto compute = [&] {
        std::vector<Bytes> results;
        Bytes out(64);
        uint32_t len = 64;
        // CBC triple DES: 72 bytes in are an 8-byte IV and 64 data bytes, filling the 64-byte
        // `out`.
        results.push_back(MathTripleDesEncrypt(data.data(), 72, key16.data(), 16, 1, out.data(), &len) ==
                                  kSwSuccess
                              ? out
                              : Bytes{});
        len = 64;
        // ECB RC2 decryption on the first 64 bytes of the same data, with a 5-byte key.
        results.push_back(MathRc2Decrypt(data.data(), 64, key5.data(), 5, 0, out.data(), &len) == kSwSuccess
                              ? out
                              : Bytes{});
        Bytes mac(8);
        len = 8;
        // The MAC result is an 8-byte `mac` over all 72 bytes; `MathSha1` reports success with 0,
        // not `kSwSuccess`.
        results.push_back(MathTripleDesMac(data.data(), 72, key16.data(), 16, mac.data(), &len) == kSwSuccess
                              ? mac
                              : Bytes{});
        Bytes digest(20);
        results.push_back(MathSha1(72, data.data(), digest.data()) == 0 ? digest : Bytes{});
        return results;
    };
    // The reference answers are computed on this thread before any worker starts. An empty entry
    // means a routine failed, which would make the concurrent comparison meaningless.
    const std::vector<Bytes> expected = compute();
    for (const Bytes& r : expected) ASSERT_FALSE(r.empty());

    // Each thread counts into its own slot, indexed by `t`, so no two threads write the same
    // counter. The vector is never resized while they run.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < mismatches.size(); ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                if (compute() != expected) ++mismatches[t];
        });
    for (auto& th : threads) th.join();
    // Comparing the whole vector shows which thread saw mismatches and how many.
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace qx
