// The card's own block cipher (80 F3): AES-128-ECB against plain OpenSSL, the library's
// command forms, and the refusals.
#include "card_fixture.h"
#include "openssl_check.h"

namespace qx::token::testing {
namespace {

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes out(n);
    // The formula is seed * 31 + i * 7, truncated to a byte. Seed 3 gives 93, 100, 107 and so on.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    return out;
}

// 80 F3 op 00 Lc key data, as the library builds it: no Le; 240 data bytes make Lc 00.
Bytes CipherApdu(uint8_t op, ByteView key, ByteView data) {
    // Lc is the key and data length mod 256. A 16-byte key with 240 data bytes sums to 256, which
    // wraps to 00.
    return Cat({Bytes{0x80, 0xF3, op, 0x00, static_cast<uint8_t>((key.size() + data.size()) & 0xFF)}, key, data});
}

struct CipherCase {
    size_t length;
    uint8_t op;  // 00 encrypt, 01 decrypt
};

class CardCipherTest : public CardTest, public ::testing::WithParamInterface<CipherCase> {};

TEST_P(CardCipherTest, AesEcbAsOpenSslComputesIt) {
    const CipherCase& c = GetParam();
    // Seeding the key with the length gives every parameter case its own key.
    const Bytes key = Pattern(16, static_cast<uint8_t>(c.length));
    const Bytes data = Pattern(c.length, 3);
    const CardResponse r = io_.Exchange(CipherApdu(c.op, key, data));
    ASSERT_EQ(r.sw, 0x9000);
    // Empty data makes no OpenSSL call; the card must answer 9000 with no data.
    const Bytes expected = data.empty() ? Bytes{} : openssl::Cipher("AES-128-ECB", key, {}, data, c.op == 0x00);
    EXPECT_EQ(Hex(r.data), Hex(expected));
}

INSTANTIATE_TEST_SUITE_P(Lengths, CardCipherTest,
                         ::testing::Values(CipherCase{0, 0x00}, CipherCase{16, 0x00}, CipherCase{32, 0x01},
                                           CipherCase{224, 0x00}, CipherCase{240, 0x00}, CipherCase{240, 0x01}),
                         [](const auto& info) {
                             // This yields case names such as Encrypt240 or Decrypt32.
                             return std::string(info.param.op == 0 ? "Encrypt" : "Decrypt") +
                                    std::to_string(info.param.length);
                         });

TEST_F(CardTest, CardCipherAnswersAsOnT0AndRefuses) {
    const Bytes key = Pattern(16, 1);
    // Without Le the card answers as a T=0 card does: 61 20 announces 32 bytes for 32 data bytes.
    EXPECT_EQ(Answer(Hex(CipherApdu(0x00, key, Pattern(32, 2)))), "6120");
    // GET RESPONSE with Le 20 then returns the 32 bytes as 64 hex digits, followed by the
    // four-digit status.
    EXPECT_EQ(Answer("00C0000020").size(), 2 * 32 + 4u);
    // 240 data bytes are announced as 61F0.
    EXPECT_EQ(Answer(Hex(CipherApdu(0x00, key, Pattern(240, 2)))), "61F0");

    // Each refusal gets its own status: a key under 16 bytes, data that is not a whole number of
    // 16-byte blocks (8 or 24), op 02, P2 01, an empty body and class 00.
    const std::pair<Bytes, uint16_t> refusals[] = {
        {CipherApdu(0x00, ByteView(key).first(15), {}), 0x6700},  // no whole key
        {CipherApdu(0x00, key, Pattern(8, 2)), 0x6700},
        {CipherApdu(0x01, key, Pattern(24, 2)), 0x6700},
        {CipherApdu(0x02, key, Pattern(16, 2)), 0x6A86},
        {Cat({FromHex("80F3000120"), key, Pattern(16, 2)}), 0x6A86},
        {FromHex("80F3000000"), 0x6700},
        {Cat({FromHex("00F3000020"), key, Pattern(16, 2)}), 0x6E00},
    };
    // The first ten hex digits (header and Lc) identify the failing case.
    for (const auto& [apdu, sw] : refusals) EXPECT_EQ(io_.Sw(apdu), sw) << Hex(apdu).substr(0, 10);
}

}  // namespace
}  // namespace qx::token::testing
