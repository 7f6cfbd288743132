// Hashing, signing and RSA encryption at the APDU level against a scripted card: the exact
// commands, the block sizes taken from the key the property file names, and what is
// refused before anything reaches the card.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "crypto/rsa_padding.h"
#include "keys/key_blobs.h"
#include "platform/maths/maths.h"
#include "session/capability_flags.h"
#include "support/reader_fixture.h"

namespace qx::testing {
namespace {

const Bytes kSha1Prefix = Hex("3021300906052B0E03021A05000414");

Bytes Data(size_t n, uint8_t seed) {
    Bytes d(n);
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(seed + 13 * i);
    return d;
}

Bytes Reversed(Bytes b) {
    std::reverse(b.begin(), b.end());
    return b;
}

// A raw block: the bytes reversed, then the 00 that keeps the number below the modulus.
Bytes RawOperand(const Bytes& piece) {
    Bytes op = Reversed(piece);
    op.push_back(0x00);
    return op;
}

// The padded block, most significant byte first, built by hand.
Bytes Block(int16_t type, size_t k, const Bytes& data) {
    const Bytes prefix = type == 1 ? kSha1Prefix : Bytes{};
    Bytes b{0x00, static_cast<uint8_t>(type == 3 ? 0x02 : 0x01)};
    b.insert(b.end(), k - data.size() - prefix.size() - 3, type == 3 ? 0x80 : 0xFF);
    b.push_back(0x00);
    b.insert(b.end(), prefix.begin(), prefix.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}
Bytes Operand(int16_t type, size_t k, const Bytes& data) { return Reversed(Block(type, k, data)); }

Bytes Slice(const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

class RsaApduTest : public ScriptedReaderTest {
protected:
    void SetUp() override {
        ScriptedReaderTest::SetUp();
        ConnectCard(key_);  // type I: RSA on the card
        const std::string pin = "1234";
        std::memcpy(key_.*KeyAccess::m_Pin, pin.data(), pin.size());
        key_.*KeyAccess::m_PinLen = static_cast<uint8_t>(pin.size());
    }
    // Property file with these exchange / signature key states (0 none, 1 1024, 2 512).
    void ExpectProperty(int exchange, int sign) {
        reader_->Expect("00B09A0006", Bytes{0x11, 0x11, 0x00, 0x00, 0x00, static_cast<uint8_t>(exchange << 4 | sign)});
    }
    // The cached PIN proved: challenge, EXTERNAL AUTHENTICATE 01, VERIFY of the internal PIN.
    void ExpectPinProof() {
        reader_->Expect("0084000008", Hex("0102030405060708"));
        reader_->Then(kSwSuccess);
        reader_->Expect("00200000065A5A5A5A5A5A");
    }
    // Commands sent, with the PIN proof's cryptogram shown as its header only.
    std::vector<std::string> Sent() const {
        std::vector<std::string> out = reader_->command_hex();
        for (auto& c : out)
            if (c.rfind("0082000108", 0) == 0) c = "0082000108...";
        return out;
    }
    uint16_t Status() { return key_.*KeyAccess::m_Status; }

    CSmart_Key key_;
};

// --- Hashing ----------------------------------------------------------------------------

struct HashCase {
    uint32_t length;
    std::vector<std::string> heads;  // P2 and Lc of each command
};

TEST_F(RsaApduTest, CardHashingStreamsPiecesOf64) {
    const HashCase cases[] = {{0, {"0000"}},
                              {64, {"0040"}},
                              {65, {"0140", "0301"}},
                              {128, {"0140", "0340"}},
                              {129, {"0140", "0240", "0301"}},
                              {200, {"0140", "0240", "0240", "0308"}}};
    for (bool md5 : {false, true}) {
        for (const HashCase& c : cases) {
            SCOPED_TRACE((md5 ? "MD5 " : "SHA-1 ") + std::to_string(c.length));
            (md5 ? g_MD5_Mode : g_SHA1_Mode) = 0;
            const Bytes message = Data(c.length, 5);
            const Bytes digest = Data(md5 ? 16 : 20, 99);
            reader_->ClearCalls();
            uint32_t offset = 0;
            for (size_t i = 0; i < c.heads.size(); ++i) {
                const uint32_t n = static_cast<uint32_t>(std::stoul(c.heads[i].substr(2), nullptr, 16));
                const std::string command = std::string("80F0") + (md5 ? "01" : "00") + c.heads[i] +
                                            ToHex(Slice(message, offset, n));
                offset += n;
                const bool last = i + 1 == c.heads.size();
                reader_->Expect(command, last ? digest : Bytes{});
            }
            Bytes out(20, 0xEE);
            uint32_t out_length = 77;
            const uint16_t sw = md5 ? key_.MD5_Compress(message.data(), c.length, out.data(), &out_length)
                                    : key_.SHA1_Compress(message.data(), c.length, out.data(), &out_length);
            ASSERT_EQ(sw, kSwSuccess);
            EXPECT_EQ(offset, c.length);
            EXPECT_EQ(out_length, digest.size());
            EXPECT_EQ(Slice(out, 0, digest.size()), digest);
            EXPECT_EQ(reader_->pending(), 0u);
        }
    }
}

TEST_F(RsaApduTest, CardHashFailureStopsWithoutDigest) {
    g_SHA1_Mode = 0;
    const Bytes message = Data(200, 1);
    reader_->Then(kSwSuccess);
    reader_->Then(0x6985);
    Bytes out(20, 0xEE);
    uint32_t out_length = 77;
    EXPECT_EQ(key_.SHA1_Compress(message.data(), 200, out.data(), &out_length), 0x6985);
    EXPECT_EQ(out_length, 0u);
    EXPECT_EQ(reader_->commands().size(), 2u);
    EXPECT_EQ(out, Bytes(20, 0xEE));

    // A card that answers more than a digest cannot overrun the caller's 20 bytes.
    reader_->Then(Data(40, 2));
    EXPECT_EQ(key_.SHA1_Compress(message.data(), 10, out.data(), &out_length), kRdAnswerTooLarge);
    EXPECT_EQ(out_length, 0u);
    EXPECT_EQ(out, Bytes(20, 0xEE));
}

TEST_F(RsaApduTest, HashFlagsChooseTheSide) {
    Bytes out(20);
    uint32_t out_length = 0;
    // Host (the flag after every connection): no command at all.
    EXPECT_EQ(key_.SHA1_Compress(Data(3, 0).data(), 3, out.data(), &out_length), kSwSuccess);
    EXPECT_EQ(out_length, 20u);
    // Any other flag value: nothing done, the last status returned.
    g_MD5_Mode = 2;
    key_.*KeyAccess::m_Status = 0x6A82;
    EXPECT_EQ(key_.MD5_Compress(Data(3, 0).data(), 3, out.data(), &out_length), 0x6A82);
    EXPECT_TRUE(reader_->commands().empty());
    EXPECT_EQ(key_.SHA1_Compress(nullptr, 5, out.data(), &out_length), kStRefused);
}

// --- Signing on the card -------------------------------------------------------------------

TEST_F(RsaApduTest, SignsSha1DigestOnTheCard) {
    const Bytes digest = Data(20, 42);
    const Bytes answer = Data(128, 7);
    ExpectProperty(1, 1);
    ExpectPinProof();
    reader_->Expect("00A40000020005");
    reader_->Expect("80F2400080" + ToHex(Operand(1, 128, digest)), answer);

    Bytes signature(128);
    uint32_t length = 0;
    ASSERT_EQ(key_.DigitalSign_Signkey(digest.data(), 20, signature.data(), &length), kSwSuccess);
    EXPECT_EQ(length, 128u);
    EXPECT_EQ(signature, answer);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"00B09A0006", "0084000008", "0082000108...", "00200000065A5A5A5A5A5A",
                                                 "00A40000020005", "80F2400080" + ToHex(Operand(1, 128, digest))}));
}

TEST_F(RsaApduTest, SignsWithTheSizeOfTheSelectedKey) {
    // A 512-bit signature key: pieces of 63 bytes, 64-byte operands (Lc 40). 100 bytes give
    // one raw piece and a padded last piece of 37.
    const Bytes data = Data(100, 3);
    ExpectProperty(1, 2);
    ExpectPinProof();
    reader_->Expect("00A40000020005");
    reader_->Expect("80F2400040" + ToHex(RawOperand(Slice(data, 0, 63))), Data(64, 1));
    reader_->Expect("80F2400040" + ToHex(Operand(4, 64, Slice(data, 63, 37))), Data(64, 2));
    Bytes signature(128);
    uint32_t length = 0;
    ASSERT_EQ(key_.DigitalSign_Signkey(data.data(), 100, signature.data(), &length), kSwSuccess);
    EXPECT_EQ(length, 128u);
    EXPECT_EQ(reader_->pending(), 0u);
}

TEST_F(RsaApduTest, SigningRefusalsComeBeforeThePin) {
    Bytes signature(512, 0xEE);
    uint32_t length = 77;
    // No key: only the property read.
    ExpectProperty(0, 1);
    EXPECT_EQ(key_.DigitalSign_Exchangekey(Data(20, 1).data(), 20, signature.data(), &length), kStRefused);
    EXPECT_EQ(length, 0u);
    // 254 bytes = 127 + a last piece of 127, over the 117 a block carries; 512-bit: 63 + 54.
    ExpectProperty(1, 1);
    EXPECT_EQ(key_.DigitalSign_Exchangekey(Data(254, 1).data(), 254, signature.data(), &length), kStRefused);
    ExpectProperty(2, 2);
    EXPECT_EQ(key_.DigitalSign_Signkey(Data(117, 1).data(), 117, signature.data(), &length), kStRefused);
    EXPECT_EQ(reader_->command_hex(), (std::vector<std::string>{"00B09A0006", "00B09A0006", "00B09A0006"}));
    // Empty data: nothing at all.
    reader_->ClearCalls();
    EXPECT_EQ(key_.DigitalSign_Signkey(Data(1, 1).data(), 0, signature.data(), &length), kStRefused);
    EXPECT_TRUE(reader_->commands().empty());
    EXPECT_EQ(signature, Bytes(512, 0xEE));
}

TEST_F(RsaApduTest, CardFailureOnAFullPieceReportsNoSignature) {
    const Bytes data = Data(200, 3);
    ExpectProperty(1, 1);
    ExpectPinProof();
    reader_->Expect("00A40000020005");
    reader_->Expect("80F2400080" + ToHex(RawOperand(Slice(data, 0, 127))), 0x6982);
    Bytes signature(256);
    uint32_t length = 77;
    EXPECT_EQ(key_.DigitalSign_Exchangekey(data.data(), 200, signature.data(), &length), 0x6982);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(reader_->pending(), 0u);
}

// --- Verification on the card --------------------------------------------------------------

// The card answers the public-key operation with `opened`, the block the signature opens to.
TEST_F(RsaApduTest, VerificationComparesTheWholeBlock) {
    const Bytes digest = Data(20, 9);
    const Bytes signature = Data(128, 200);
    const Bytes good = Operand(1, 128, digest);
    Bytes bad_fill = good;
    bad_fill[100] = 0xFE;                    // one fill byte
    Bytes bad_prefix = good;
    bad_prefix[25] ^= 0x01;                  // a DigestInfo byte: the digest alone still matches
    Bytes bad_type = good;
    bad_type[126] = 0x02;                    // block type 02
    struct Case {
        const char* name;
        Bytes opened;
        uint16_t sw;
    } cases[] = {{"good", good, kSwSuccess},
                 {"fill", bad_fill, kStRefused},
                 {"prefix", bad_prefix, kStRefused},
                 {"type", bad_type, kStRefused}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectProperty(1, 1);
        reader_->Expect("00A40000020004");
        reader_->Expect("80F4400080" + ToHex(signature), c.opened);
        EXPECT_EQ(key_.VerifySign_Signkey(signature.data(), 128, digest.data(), 20), c.sw);
        EXPECT_EQ(reader_->pending(), 0u);
    }
}

TEST_F(RsaApduTest, VerificationOfPiecesAndItsRefusals) {
    // 200 bytes under a 1024-bit key: a raw block and a padded one.
    const Bytes data = Data(200, 4);
    const Bytes signature = Data(256, 50);
    ExpectProperty(1, 1);
    reader_->Expect("00A40000020004");
    reader_->Expect("80F4400080" + ToHex(Slice(signature, 0, 128)), RawOperand(Slice(data, 0, 127)));
    reader_->Expect("80F4400080" + ToHex(Slice(signature, 128, 128)), Operand(4, 128, Slice(data, 127, 73)));
    EXPECT_EQ(key_.VerifySign_Exchangekey(signature.data(), 256, data.data(), 200), kSwSuccess);

    // The expected data are only read: a shorter buffer than the signature's content is safe.
    const Bytes data_short = Slice(data, 0, 199);
    reader_->ClearCalls();
    ExpectProperty(1, 1);
    reader_->Expect("00A40000020004");
    reader_->Expect("80F4400080" + ToHex(Slice(signature, 0, 128)), RawOperand(Slice(data, 0, 127)));
    reader_->Expect("80F4400080" + ToHex(Slice(signature, 128, 128)), Operand(4, 128, Slice(data, 127, 73)));
    EXPECT_EQ(key_.VerifySign_Exchangekey(signature.data(), 256, data_short.data(), 199), kStRefused);

    // A signature with another number of blocks than the expected data give, and no key:
    // only the property read.
    reader_->ClearCalls();
    ExpectProperty(1, 1);
    EXPECT_EQ(key_.VerifySign_Exchangekey(signature.data(), 128, data.data(), 200), kStRefused);
    ExpectProperty(0, 1);
    EXPECT_EQ(key_.VerifySign_Exchangekey(signature.data(), 256, data.data(), 200), kStRefused);
    EXPECT_EQ(reader_->command_hex(), (std::vector<std::string>{"00B09A0006", "00B09A0006"}));
}

// --- Encryption on the card ----------------------------------------------------------------

TEST_F(RsaApduTest, EncryptsInBlocksOfTheSelectedKey) {
    struct Case {
        int state;
        uint32_t length;
        std::vector<std::pair<uint32_t, uint32_t>> raw;  // offset, length of raw blocks
        uint32_t last;
    } cases[] = {{1, 100, {}, 100},
                 {1, 200, {{0, 127}}, 73},
                 {1, 254 + 117, {{0, 127}, {127, 127}}, 117},
                 {2, 100, {{0, 63}}, 37},
                 {2, 53, {}, 53}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + ": " + std::to_string(c.length));
        const uint32_t k = c.state == 1 ? 128 : 64;
        const std::string head = c.state == 1 ? "80F6400080" : "80F6400040";
        const Bytes message = Data(c.length, 11);
        Bytes expected_out;
        reader_->ClearCalls();
        ExpectProperty(c.state, 0);
        reader_->Expect("00A40000020004");
        uint8_t n = 0;
        for (auto [offset, length] : c.raw) {
            const Bytes answer = Data(k, ++n);
            reader_->Expect(head + ToHex(RawOperand(Slice(message, offset, length))), answer);
            expected_out.insert(expected_out.end(), answer.begin(), answer.end());
        }
        const Bytes answer = Data(k, 100);
        reader_->Expect(head + ToHex(Operand(3, k, Slice(message, c.length - c.last, c.last))), answer);
        expected_out.insert(expected_out.end(), answer.begin(), answer.end());

        Bytes out(512);
        uint32_t out_length = 0;
        ASSERT_EQ(key_.RSA_Encrypt(message.data(), c.length, out.data(), &out_length), kSwSuccess);
        EXPECT_EQ(out_length, expected_out.size());
        EXPECT_EQ(Slice(out, 0, out_length), expected_out);
        EXPECT_EQ(reader_->pending(), 0u);
    }
}

// A last block the type-3 padding cannot carry (over K-11 bytes) is refused before the
// SELECT: 127 bytes, 245 (127 + 118), 254 (127 + 127); for 512 bits 117 (63 + 54) and 63.
TEST_F(RsaApduTest, EncryptionRefusesLastBlocksThatDoNotFit) {
    const std::pair<int, uint32_t> refused[] = {{1, 118}, {1, 127}, {1, 245}, {1, 254}, {2, 54}, {2, 63}, {2, 117}};
    for (auto [state, length] : refused) {
        SCOPED_TRACE(std::to_string(state) + ": " + std::to_string(length));
        reader_->ClearCalls();
        ExpectProperty(state, 0);
        const Bytes message = Data(length, 1);
        Bytes out(512, 0xEE);
        uint32_t out_length = 77;
        EXPECT_EQ(key_.RSA_Encrypt(message.data(), length, out.data(), &out_length), kStRefused);
        EXPECT_EQ(out_length, 0u);
        EXPECT_EQ(reader_->command_hex(), std::vector<std::string>{"00B09A0006"});
        EXPECT_EQ(out, Bytes(512, 0xEE));
    }
    // Empty input: nothing is sent. No exchange key: only the property read.
    reader_->ClearCalls();
    Bytes out(128);
    uint32_t out_length = 77;
    EXPECT_EQ(key_.RSA_Encrypt(out.data(), 0, out.data(), &out_length), kStRefused);
    EXPECT_TRUE(reader_->commands().empty());
    ExpectProperty(0, 1);
    EXPECT_EQ(key_.RSA_Encrypt(out.data(), 10, out.data(), &out_length), kStRefused);
    EXPECT_EQ(out_length, 0u);
}

TEST_F(RsaApduTest, CardEncryptionFailureLeavesNoLength) {
    const Bytes message = Data(200, 1);
    ExpectProperty(1, 0);
    reader_->Expect("00A40000020004");
    reader_->Expect("80F6400080" + ToHex(RawOperand(Slice(message, 0, 127))), Data(128, 1));
    reader_->Then(0x6A80);
    Bytes out(256);
    uint32_t out_length = 77;
    EXPECT_EQ(key_.RSA_Encrypt(message.data(), 200, out.data(), &out_length), 0x6A80);
    EXPECT_EQ(out_length, 0u);
}

// --- Decryption on the card ----------------------------------------------------------------

TEST_F(RsaApduTest, DecryptsOnTheCard) {
    // The card opens each block; the library drops the raw block's top byte, reverses, and
    // strips the last block's padding.
    const Bytes message = Data(200, 21);
    const Bytes cipher = Data(256, 77);
    ExpectProperty(1, 0);
    ExpectPinProof();
    reader_->Expect("00A40000020005");
    reader_->Expect("80F8400080" + ToHex(Slice(cipher, 0, 128)), RawOperand(Slice(message, 0, 127)));
    reader_->Expect("80F8400080" + ToHex(Slice(cipher, 128, 128)), Operand(3, 128, Slice(message, 127, 73)));
    Bytes out(256);
    uint32_t out_length = 0;
    ASSERT_EQ(key_.RSA_Decrypt(cipher.data(), 256, out.data(), &out_length), kSwSuccess);
    EXPECT_EQ(Slice(out, 0, out_length), message);

    // 512 bits: 64-byte blocks; trailing bytes beyond whole blocks are ignored.
    reader_->ClearCalls();
    ExpectProperty(2, 0);
    ExpectPinProof();
    reader_->Expect("00A40000020005");
    reader_->Expect("80F8400040" + ToHex(Slice(cipher, 0, 64)), Operand(3, 64, Slice(message, 0, 10)));
    ASSERT_EQ(key_.RSA_Decrypt(cipher.data(), 70, out.data(), &out_length), kSwSuccess);
    EXPECT_EQ(Slice(out, 0, out_length), Slice(message, 0, 10));
}

TEST_F(RsaApduTest, DecryptionRefusesWhatTheFormatCannotHaveMade) {
    const Bytes cipher = Data(256, 77);
    Bytes out(256, 0xEE);
    uint32_t out_length = 77;
    // Shorter than one block: refused before the PIN.
    ExpectProperty(1, 0);
    EXPECT_EQ(key_.RSA_Decrypt(cipher.data(), 127, out.data(), &out_length), kStRefused);
    EXPECT_EQ(reader_->command_hex(), std::vector<std::string>{"00B09A0006"});

    // A last block that is not type 3, and a raw block whose top byte is not 00.
    Bytes not_type3 = Operand(3, 128, Data(5, 1));
    not_type3[126] = 0x01;
    Bytes raw_top = RawOperand(Data(127, 1));
    raw_top[127] = 0x01;
    for (const auto& [name, blocks] : {std::pair<const char*, std::vector<Bytes>>{"type", {not_type3}},
                                       {"raw", {raw_top, Operand(3, 128, Data(5, 1))}}}) {
        SCOPED_TRACE(name);
        reader_->ClearCalls();
        ExpectProperty(1, 0);
        ExpectPinProof();
        reader_->Expect("00A40000020005");
        for (size_t i = 0; i < blocks.size(); ++i) reader_->Then(blocks[i]);
        EXPECT_EQ(key_.RSA_Decrypt(cipher.data(), static_cast<uint32_t>(128 * blocks.size()), out.data(), &out_length),
                  kStRefused);
        EXPECT_EQ(out_length, 0u);
    }
}

// Host signing (a card without RSA): the private key blob is read in pieces of at most 128
// bytes after the SELECT and the PIN proof, and 300 bytes become two raw pieces of 127 and a
// padded last piece of 46 (three blocks, 384 bytes).
TEST_F(RsaApduTest, HostSigningOf300BytesInBlocks) {
    g_DigitalSign_Mode = 1;
    Bytes n(128), e(5), p(64), q(64), c1(64), c2(64), c3(64);
    PUBLIC_KEY pub{0, n.data(), e.data()};
    PRIVATE_KEY priv{0, n.data(), p.data(), q.data(), c1.data(), c2.data(), c3.data()};
    const RsaGenParams params{1024, 1};
    ASSERT_EQ(MathRsaGenerateKeyPair(&pub, &priv, &params), 0u);
    Bytes blob(keys::kMaxPriKeyBlob);
    uint32_t blob_length = 0;
    ASSERT_EQ(keys::Encode_PriKeyBlob(&priv, blob.data(), &blob_length), kSwSuccess);

    ExpectProperty(1, 1);
    reader_->Expect("00A40000020005");
    ExpectPinProof();
    reader_->Expect("00B0000004", Slice(blob, 0, 4));
    for (uint32_t offset = 4; offset < blob_length; offset += 128) {
        const uint32_t chunk = std::min<uint32_t>(128, blob_length - offset);
        char head[16];
        std::snprintf(head, sizeof head, "00B0%04X%02X", offset, chunk);
        reader_->Expect(head, Slice(blob, offset, chunk));
    }
    const Bytes data = Data(300, 8);
    Bytes signature(384);
    uint32_t length = 0;
    ASSERT_EQ(key_.DigitalSign_Signkey(data.data(), 300, signature.data(), &length), kSwSuccess);
    EXPECT_EQ(reader_->pending(), 0u);
    ASSERT_EQ(length, 384u);
    const Bytes expected[] = {RawOperand(Slice(data, 0, 127)), RawOperand(Slice(data, 127, 127)),
                              Operand(4, 128, Slice(data, 254, 46))};
    for (int i = 0; i < 3; ++i) {
        Bytes opened(128);
        uint32_t opened_length = 128;
        ASSERT_EQ(MathRsaPublic(opened.data(), &opened_length, signature.data() + 128 * i, 128, &pub), 0u);
        EXPECT_EQ(opened, expected[i]) << i;
    }
}

TEST_F(RsaApduTest, SignDigestAndVerifyDoNothing) {
    key_.*KeyAccess::m_Status = 0x6A82;
    uint8_t b[4] = {};
    uint32_t n = 0;
    EXPECT_EQ(key_.DigitalSign(b, 4, b, &n), 0x6A82);
    EXPECT_EQ(key_.Signature_Verify(b, 4, b, 4), 0x6A82);
    EXPECT_TRUE(reader_->commands().empty());
}

}  // namespace
}  // namespace qx::testing
