// MAC algorithms 1 and 3 against a block-by-block computation on OpenSSL's DES
// primitives, and the hexadecimal-text variants.

// The DES_* primitives are deprecated but are exactly the building blocks the MAC
// definitions are written in, which makes them the clearest independent reference.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <openssl/des.h>

#include "maths_test_util.h"
#include "platform/maths/maths.h"

namespace qx {
namespace {

using test::PrintTo;
using test::Bytes;
using test::Pattern;
using test::ToHex;

// Builds a DES key schedule from the 8 bytes at key; the unchecked setter ignores parity bits and
// weak keys, so Pattern bytes serve as keys unchanged.
DES_key_schedule Schedule(const uint8_t* key) {
    DES_cblock block;
    std::memcpy(block, key, 8);
    DES_key_schedule ks;
    DES_set_key_unchecked(&block, &ks);
    return ks;
}

// Encrypts or decrypts one block with ks as enc says; copying through local blocks lets in and out
// be the same buffer, as CbcMac and RetailMac pass them.
void DesBlock(const uint8_t in[8], uint8_t out[8], DES_key_schedule& ks, int enc) {
    DES_cblock i, o;
    std::memcpy(i, in, 8);
    DES_ecb_encrypt(&i, &o, &ks, enc);
    std::memcpy(out, o, 8);
}

// CBC-MAC by definition: H_i = E_K(H_{i-1} xor D_i), H_0 = 0.
Bytes CbcMac(const Bytes& data, const uint8_t* key) {
    DES_key_schedule ks = Schedule(key);
    uint8_t h[8] = {};
    // No padding is added, so data length must be a multiple of 8, as every MacTest length is.
    for (size_t i = 0; i < data.size(); i += 8) {
        for (size_t j = 0; j < 8; ++j) h[j] ^= data[i + j];
        DesBlock(h, h, ks, DES_ENCRYPT);
    }
    return Bytes(h, h + 8);
}

// ISO/IEC 9797-1 MAC algorithm 3: output transformation E_K1(D_K2(H_n)).
Bytes RetailMac(const Bytes& data, const Bytes& key) {
    // CbcMac takes key bytes 0..7 as K1, so the chain is single DES under K1 and only H_n goes
    // through the K2 stage.
    Bytes h = CbcMac(data, key.data());
    // K2 is key bytes 8..15; key must hold at least 16 bytes.
    DES_key_schedule k2 = Schedule(key.data() + 8), k1 = Schedule(key.data());
    DesBlock(h.data(), h.data(), k2, DES_DECRYPT);
    DesBlock(h.data(), h.data(), k1, DES_ENCRYPT);
    return h;
}

using MacFn = uint16_t (*)(const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*);

// Runs a byte MAC routine with a 16-byte buffer and capacity, expects success and an 8-byte MAC,
// and returns those 8 bytes.
Bytes Mac(MacFn fn, const Bytes& data, const Bytes& key) {
    Bytes out(16, 0xEE);
    uint32_t out_len = 16;
    // EXPECT, not ASSERT, so the helper can still return a value; a failed call also shows up as a
    // MAC mismatch.
    EXPECT_EQ(fn(data.data(), static_cast<uint32_t>(data.size()), key.data(),
                 static_cast<uint32_t>(key.size()), out.data(), &out_len),
              kSwSuccess);
    EXPECT_EQ(out_len, 8u);
    out.resize(8);
    return out;
}

// Lengths: one block (no single-DES stage at all for MAC 3), two, four, and one long
// enough to be processed in several pieces.
class MacTest : public ::testing::TestWithParam<size_t> {};

TEST_P(MacTest, TripleDesMacIsIsoAlgorithm3) {
    // The key seed moves with the length so each length uses its own key: for 16 bytes the seed is
    // 56.
    const Bytes key = Pattern(16, 40 + static_cast<uint32_t>(GetParam()));
    const Bytes data = Pattern(GetParam(), 41);
    EXPECT_EQ(ToHex(Mac(MathTripleDesMac, data, key)), ToHex(RetailMac(data, key)));
}

TEST_P(MacTest, DesMacIsIsoAlgorithm1) {
    const Bytes key = Pattern(8, 42 + static_cast<uint32_t>(GetParam()));
    const Bytes data = Pattern(GetParam(), 43);
    // MAC algorithm 1 is the bare CBC-MAC under the single 8-byte key.
    EXPECT_EQ(ToHex(Mac(MathDesMac, data, key)), ToHex(CbcMac(data, key.data())));
}

TEST_P(MacTest, HexVariantsAgreeWithByteVariants) {
    const Bytes key16 = Pattern(16, 44), data = Pattern(GetParam(), 45);
    // The 8-byte DES key is the first half of the triple DES key.
    const Bytes key8(key16.begin(), key16.begin() + 8);
    // Room for the longest hex answer, 2 * size ECB digits plus the NUL; the 17 characters of a
    // MAC answer fit since size is at least 8. STREQ relies on each routine writing that NUL over
    // the 'X' fill.
    std::string result(2 * data.size() + 1, 'X');

    ASSERT_EQ(MathTripleDesMacHex(ToHex(data).c_str(), ToHex(key16).c_str(), result.data()), kSwSuccess);
    EXPECT_STREQ(result.c_str(), ToHex(Mac(MathTripleDesMac, data, key16)).c_str());
    ASSERT_EQ(MathDesMacHex(ToHex(data).c_str(), ToHex(key8).c_str(), result.data()), kSwSuccess);
    EXPECT_STREQ(result.c_str(), ToHex(Mac(MathDesMac, data, key8)).c_str());

    Bytes ecb(data.size());
    // ecb_len enters as capacity; it is passed unchanged to the DES call below, carrying whatever
    // the triple DES call stored.
    uint32_t ecb_len = static_cast<uint32_t>(ecb.size());
    // The fifth argument is 0 in each byte and hex pair, so both sides run under the same setting.
    ASSERT_EQ(MathTripleDesEncrypt(data.data(), static_cast<uint32_t>(data.size()), key16.data(), 16, 0,
                                   ecb.data(), &ecb_len),
              kSwSuccess);
    ASSERT_EQ(MathTripleDesEncryptHex(ToHex(data).c_str(), ToHex(key16).c_str(), 0, result.data()),
              kSwSuccess);
    // The hex routine must answer the lowercase hex of the byte routine's ciphertext.
    EXPECT_STREQ(result.c_str(), ToHex(ecb).c_str());
    ASSERT_EQ(MathDesEncrypt(data.data(), static_cast<uint32_t>(data.size()), key8.data(), 8, 0,
                             ecb.data(), &ecb_len),
              kSwSuccess);
    ASSERT_EQ(MathDesEncryptHex(ToHex(data).c_str(), ToHex(key8).c_str(), 0, result.data()), kSwSuccess);
    EXPECT_STREQ(result.c_str(), ToHex(ecb).c_str());
}

INSTANTIATE_TEST_SUITE_P(Lengths, MacTest, ::testing::Values(8u, 16u, 32u, 264u, 520u));

TEST(MacHex, AcceptsEitherCaseAndAnswersInLowercase) {
    // 16 hex digits of an 8-byte MAC plus the NUL.
    char lower[17], upper[17];
    ASSERT_EQ(MathTripleDesMacHex("0123456789abcdeffedcba9876543210", "00112233445566778899aabbccddeeff",
                                  lower),
              kSwSuccess);
    // Differs from the call above only in the letter case of data and key.
    ASSERT_EQ(MathTripleDesMacHex("0123456789ABCDEFFEDCBA9876543210", "00112233445566778899AaBbCcDdEeFf",
                                  upper),
              kSwSuccess);
    EXPECT_STREQ(lower, upper);
    // Every output character must be a digit or lowercase a to f.
    for (char c : std::string(lower)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
}

// --- Refusals ------------------------------------------------------------------------------

struct MacRefusal {
    // A bad argument set: the routine, the key and input lengths, and the capacity stored in
    // out_len.
    const char* name;
    MacFn fn;
    uint32_t key_len;
    uint32_t in_len;
    uint32_t capacity;
};

class MacRefusalTest : public ::testing::TestWithParam<MacRefusal> {};

TEST_P(MacRefusalTest, RefusesWithoutWriting) {
    const MacRefusal& r = GetParam();
    // Both buffers have 32 bytes, so every key_len and in_len in the table stays inside them.
    const Bytes key = Pattern(32, 50), in = Pattern(32, 51);
    // The 0xA5 fill and the capacity in out_len must both survive a refusal.
    Bytes out(16, 0xA5);
    uint32_t out_len = r.capacity;
    EXPECT_EQ(r.fn(in.data(), r.in_len, key.data(), r.key_len, out.data(), &out_len), kMathBadInput);
    EXPECT_EQ(out_len, r.capacity);
    EXPECT_EQ(out, Bytes(16, 0xA5));
}

// Refused: empty input, input not a multiple of 8, triple DES keys of 24 and 8 bytes, a DES key of
// 16, and a capacity of 7, one short of the MAC.
INSTANTIATE_TEST_SUITE_P(
    BadArguments, MacRefusalTest,
    ::testing::Values(MacRefusal{"TripleDesMacEmpty", MathTripleDesMac, 16, 0, 8},
                      MacRefusal{"TripleDesMacUnpadded", MathTripleDesMac, 16, 12, 8},
                      MacRefusal{"TripleDesMacKey24", MathTripleDesMac, 24, 16, 8},
                      MacRefusal{"TripleDesMacKey8", MathTripleDesMac, 8, 16, 8},
                      MacRefusal{"TripleDesMacCapacity7", MathTripleDesMac, 16, 16, 7},
                      MacRefusal{"DesMacEmpty", MathDesMac, 8, 0, 8},
                      MacRefusal{"DesMacUnpadded", MathDesMac, 8, 9, 8},
                      MacRefusal{"DesMacKey16", MathDesMac, 16, 16, 8},
                      MacRefusal{"DesMacCapacity7", MathDesMac, 8, 16, 7}),
    [](const auto& info) { return std::string(info.param.name); });

struct HexRefusal {
    const char* name;
    const char* data;
    const char* key;  // a 16-byte key for the triple DES routines; the DES ones use 8 bytes
    // Flag for the encrypt routines; rows with a nonzero flag skip the MAC routines, which take
    // none.
    int32_t zero;
};

class HexRefusalTest : public ::testing::TestWithParam<HexRefusal> {};

TEST_P(HexRefusalTest, AllHexRoutinesRefuse) {
    const HexRefusal& r = GetParam();
    const std::string key16 = r.key;
    // A 32-digit key is halved to 16 digits for the DES routines; a key of any other length goes
    // to them unchanged, as bad for them as for triple DES.
    const std::string key8 = key16.size() == 32 ? key16.substr(0, 16) : key16;
    char result[64];
    // One comparison after all calls proves none wrote into the 64 'X' bytes.
    std::memset(result, 'X', sizeof result);
    EXPECT_EQ(MathTripleDesEncryptHex(r.data, key16.c_str(), r.zero, result), kMathBadInput);
    EXPECT_EQ(MathDesEncryptHex(r.data, key8.c_str(), r.zero, result), kMathBadInput);
    // With a nonzero flag the data and key are valid, so the flag-less MAC routines would succeed
    // and are not called.
    if (r.zero == 0) {
        EXPECT_EQ(MathTripleDesMacHex(r.data, key16.c_str(), result), kMathBadInput);
        EXPECT_EQ(MathDesMacHex(r.data, key8.c_str(), result), kMathBadInput);
    }
    EXPECT_EQ(std::string(result, sizeof result), std::string(sizeof result, 'X'));
}

constexpr const char* kKey = "00112233445566778899aabbccddeeff";

// Data rows fail on 15 digits, a non-hex character, a space, emptiness or 12 digits (6 bytes,
// short of a block); key rows on 19 digits, non-hex characters or 6 bytes.
INSTANTIATE_TEST_SUITE_P(
    BadArguments, HexRefusalTest,
    ::testing::Values(HexRefusal{"OddDataLength", "0123456789abcde", kKey, 0},
                      HexRefusal{"NonHexData", "0123456789abcdeg", kKey, 0},
                      HexRefusal{"SpaceInData", "01234567 9abcdef", kKey, 0},
                      HexRefusal{"EmptyData", "", kKey, 0},
                      HexRefusal{"DataNotWholeBlocks", "0123456789ab", kKey, 0},
                      HexRefusal{"OddKeyLength", "0123456789abcdef", "0011223344556677889", 0},
                      HexRefusal{"NonHexKey", "0123456789abcdef", "zz112233445566778899aabbccddeeff", 0},
                      HexRefusal{"ShortKey", "0123456789abcdef", "001122334455", 0},
                      HexRefusal{"NonZeroFlag", "0123456789abcdef", kKey, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Each MathTripleDesMacHex argument is null alone while the others are valid; for
// MathDesEncryptHex only null data is tried.
TEST(MacHex, NullArgumentsAreRefused) {
    char result[17];
    EXPECT_EQ(MathTripleDesMacHex(nullptr, kKey, result), kMathBadInput);
    EXPECT_EQ(MathTripleDesMacHex("0123456789abcdef", nullptr, result), kMathBadInput);
    EXPECT_EQ(MathTripleDesMacHex("0123456789abcdef", kKey, nullptr), kMathBadInput);
    EXPECT_EQ(MathDesEncryptHex(nullptr, "0011223344556677", 0, result), kMathBadInput);
}

}  // namespace
}  // namespace qx
