/*
 * Tests of External_Authenticate and Get_Challenge against a scripted reader: each test queues the
 * command APDUs it expects with their responses, calls the method, then checks the returned
 * status, the commands sent and that the queue was drained. A successful authentication is
 * expected as GET CHALLENGE (00 84) for 8 bytes, then EXTERNAL AUTHENTICATE (00 82) whose data is
 * that challenge encrypted with two-key triple DES, computed here with OpenSSL. Key type 00 tries
 * the zero key first and, after a refusal, a key read from issuer.key in a temporary system
 * directory and unmasked by XOR. Challenge tests prefill the output with CC to show which bytes
 * were written.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "card/auth_keys.h"
#include "card/card_fixture.h"
#include "card/system_dir_fixture.h"

namespace qx::testing {
namespace {

const Bytes kDefaultKey = Hex("0e9332353a332d5b04267a4507175163");
const Bytes kZeroKey(16, 0x00);
const Bytes kIssuerKey = Hex("00112233445566778899AABBCCDDEEFF");
const Bytes kMask = {'q', 'r', 's', '/', 't', 'u', 'v', '/', 'w', 'x', 'z', '/', 'a', 'b', 'd', '/'};
const Bytes kChallenge1 = Hex("0102030405060708");
const Bytes kChallenge2 = Hex("A1B2C3D4E5F60718");

// Two-key triple DES, ECB, straight from OpenSSL: the card's view of the cryptogram.
Bytes TripleDesEcb(ByteView key, ByteView data) {
    // The unique_ptr frees the context on every path, including after a failed EXPECT.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    // Eight spare bytes leave room for a final block; with padding off and an 8-byte challenge, n
    // is 8, tail is 0 and the result is resized to 8.
    Bytes out(data.size() + 8);
    int n = 0, tail = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_des_ede_ecb(), nullptr, key.data(), nullptr), 1);
    // Without this an 8-byte input would gain a padding block and the cryptogram would be 16
    // bytes, not the 8 the card checks.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail), 1);
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

// XOR with kMask undoes itself, so the file holds the masked key and the library is expected to
// unmask it; bytes past the mask's 16 are left as they are.
Bytes Masked(ByteView key) {
    Bytes out(key.begin(), key.end());
    for (size_t i = 0; i < out.size() && i < kMask.size(); ++i) out[i] ^= kMask[i];
    return out;
}

// The expected command: CLA 00, INS 82, P1 00, P2 the key type, Lc 08, then the 8-byte cryptogram.
std::string Authenticate(uint8_t type, ByteView key, ByteView challenge) {
    return "00 82 00 " + ToHex({&type, 1}) + " 08" + ToHex(TripleDesEcb(key, challenge));
}

class AuthTest : public CardTest {
protected:
    // Each test gets its own fixture, so issuer.key exists only where a test writes it.
    TempSystemDir dir_;
};

class DefaultKeyTypes : public AuthTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(DefaultKeyTypes, ChallengeThenCryptogramUnderTheDefaultCardKey) {
    const uint8_t type = GetParam();
    reader_->Expect("00 84 00 00 08", kChallenge1, kSwSuccess);
    reader_->Expect(Authenticate(type, kDefaultKey, kChallenge1), kSwSuccess);
    EXPECT_EQ(key_.External_Authenticate(type), kSwSuccess);
    EXPECT_EQ(reader_->commands().size(), 2u);
    EXPECT_EQ(reader_->pending(), 0u);
}

// Each of these types is expected to authenticate with the default card key.
INSTANTIATE_TEST_SUITE_P(Types, DefaultKeyTypes, ::testing::Values(0x80, 0x83, 0x03, 0x01, 0x81));

TEST_F(AuthTest, WrongKeyReturnsTheCardStatus) {
    reader_->Expect("00 84 00 00 08", kChallenge1, kSwSuccess);
    reader_->Expect(Authenticate(0x80, kDefaultKey, kChallenge1), 0x63C0);
    EXPECT_EQ(key_.External_Authenticate(0x80), 0x63C0);
    EXPECT_EQ(status(), 0x63C0);
}

TEST_F(AuthTest, FailedChallengeStopsBeforeAuthenticating) {
    reader_->Expect("00 84 00 00 08", 0x6985);
    EXPECT_EQ(key_.External_Authenticate(0x83), 0x6985);
    EXPECT_EQ(reader_->commands().size(), 1u);
}

// Types without a key would authenticate with whatever a buffer held: refused up front.
TEST_F(AuthTest, TypesWithoutAKeyAreRefusedWithoutSending) {
    // None of these types has a key, so no command may reach the reader.
    for (uint8_t type : {0x02, 0x04, 0x82, 0x84, 0xFF}) {
        EXPECT_EQ(key_.External_Authenticate(type), kStRefused) << int{type};
        EXPECT_EQ(status(), kStRefused);
    }
    EXPECT_TRUE(reader_->commands().empty());
}

// The zero key is accepted on the first try, so issuer.key is never opened even though it exists.
TEST_F(AuthTest, MasterKeyOfAnUnissuedCardIsTheZeroKeyAndTheIssuerKeyIsNotRead) {
    dir_.Write("issuer.key", Masked(kIssuerKey));
    reader_->Expect("00 84 00 00 08", kChallenge1, kSwSuccess);
    reader_->Expect(Authenticate(0x00, kZeroKey, kChallenge1), kSwSuccess);
    EXPECT_EQ(key_.External_Authenticate(0x00), kSwSuccess);
    EXPECT_EQ(reader_->commands().size(), 2u);
    EXPECT_FALSE(dir_.Opened("issuer.key"));
}

// The retry asks for a new challenge, so the second cryptogram is made from kChallenge2, not from
// the first challenge.
TEST_F(AuthTest, RefusedZeroKeyIsFollowedByTheUnmaskedIssuerKey) {
    dir_.Write("issuer.key", Masked(kIssuerKey));
    reader_->Expect("00 84 00 00 08", kChallenge1, kSwSuccess);
    reader_->Expect(Authenticate(0x00, kZeroKey, kChallenge1), 0x6300);
    reader_->Expect("00 84 00 00 08", kChallenge2, kSwSuccess);
    reader_->Expect(Authenticate(0x00, kIssuerKey, kChallenge2), kSwSuccess);
    EXPECT_EQ(key_.External_Authenticate(0x00), kSwSuccess);
    EXPECT_EQ(reader_->pending(), 0u);
    EXPECT_TRUE(dir_.Opened("issuer.key"));
}

// Only the first 16 bytes are the key; the four bytes appended after masking must be ignored.
TEST_F(AuthTest, TwentyByteIssuerValueUsesItsFirstSixteenBytes) {
    Bytes value = Masked(kIssuerKey);
    for (uint8_t b : Hex("DEADBEEF")) value.push_back(b);
    dir_.Write("issuer.key", value);
    reader_->Expect("00 84 00 00 08", kChallenge1, kSwSuccess);
    reader_->Expect(Authenticate(0x00, kZeroKey, kChallenge1), 0x6300);
    reader_->Expect("00 84 00 00 08", kChallenge2, kSwSuccess);
    reader_->Expect(Authenticate(0x00, kIssuerKey, kChallenge2), kSwSuccess);
    EXPECT_EQ(key_.External_Authenticate(0x00), kSwSuccess);
}

// No issuer key: the second try is the zero key again, and the card's refusal comes back.
TEST_F(AuthTest, MissingIssuerKeyRetriesTheZeroKey) {
    reader_->Expect("00 84 00 00 08", kChallenge1, kSwSuccess);
    reader_->Expect(Authenticate(0x00, kZeroKey, kChallenge1), 0x6300);
    reader_->Expect("00 84 00 00 08", kChallenge2, kSwSuccess);
    reader_->Expect(Authenticate(0x00, kZeroKey, kChallenge2), 0x6300);
    EXPECT_EQ(key_.External_Authenticate(0x00), 0x6300);
}

// A failed first challenge counts as a refused zero key: no cryptogram is sent for it and the
// issuer key is tried next.
TEST_F(AuthTest, FailedFirstChallengeGoesOnWithTheIssuerKey) {
    dir_.Write("issuer.key", Masked(kIssuerKey));
    reader_->Expect("00 84 00 00 08", 0x6F00);
    reader_->Expect("00 84 00 00 08", kChallenge2, kSwSuccess);
    reader_->Expect(Authenticate(0x00, kIssuerKey, kChallenge2), kSwSuccess);
    EXPECT_EQ(key_.External_Authenticate(0x00), kSwSuccess);
}

class ChallengeTest : public CardTest {
protected:
    void SetUp() override {
        CardTest::SetUp();
        // CC marks bytes Get_Challenge has not written; Untouched(from) checks that everything
        // from that index on still holds it.
        out_.fill(0xCC);
    }
    bool Untouched(size_t from) const {
        for (size_t i = from; i < out_.size(); ++i)
            if (out_[i] != 0xCC) return false;
        return true;
    }
    std::array<uint8_t, 300> out_{};
};

TEST_F(ChallengeTest, FourAndEightComeFromTheCard) {
    reader_->Expect("00 84 00 00 08", kChallenge1, kSwSuccess);
    EXPECT_EQ(key_.Get_Challenge(out_.data(), 8), kSwSuccess);
    EXPECT_EQ(Bytes(out_.begin(), out_.begin() + 8), kChallenge1);
    EXPECT_TRUE(Untouched(8));
    reader_->Expect("00 84 00 00 04", Hex("0A0B0C0D"), kSwSuccess);
    EXPECT_EQ(key_.Get_Challenge(out_.data(), 4), kSwSuccess);
    EXPECT_EQ(Bytes(out_.begin(), out_.begin() + 4), Hex("0A0B0C0D"));
}

// Counts other than 4 and 8 are filled on the host, so two 16-byte calls are expected to differ
// and no command is sent.
TEST_F(ChallengeTest, OtherCountsAreHostRandomAndSendNothing) {
    EXPECT_EQ(key_.Get_Challenge(out_.data(), 16), kSwSuccess);
    EXPECT_TRUE(Untouched(16));
    const Bytes first(out_.begin(), out_.begin() + 16);
    EXPECT_EQ(key_.Get_Challenge(out_.data(), 16), kSwSuccess);
    EXPECT_NE(Bytes(out_.begin(), out_.begin() + 16), first);
    EXPECT_EQ(key_.Get_Challenge(out_.data(), 256), kSwSuccess);
    EXPECT_TRUE(Untouched(256));
    EXPECT_TRUE(reader_->commands().empty());
}

// Both a count over 256 and a null buffer fail before sending, set the status and write nothing.
TEST_F(ChallengeTest, MoreThan256IsRefused) {
    EXPECT_EQ(key_.Get_Challenge(out_.data(), 257), kStRefused);
    EXPECT_EQ(key_.Get_Challenge(nullptr, 8), kStRefused);
    EXPECT_EQ(status(), kStRefused);
    EXPECT_TRUE(Untouched(0));
    EXPECT_TRUE(reader_->commands().empty());
}

// A challenge shorter than asked for would leave bytes of it unset.
TEST_F(ChallengeTest, ShortOrFailedCardChallengeLeavesTheOutputUntouched) {
    // A 4-byte answer to an 8-byte request gives kRdTransmission, a 16-byte answer gives
    // kRdAnswerTooLarge, and a card error status is returned as it is.
    reader_->Expect("00 84 00 00 08", Hex("01020304"), kSwSuccess);
    EXPECT_EQ(key_.Get_Challenge(out_.data(), 8), kRdTransmission);
    reader_->Expect("00 84 00 00 08", Counting(16), kSwSuccess);
    EXPECT_EQ(key_.Get_Challenge(out_.data(), 8), kRdAnswerTooLarge);
    reader_->Expect("00 84 00 00 08", 0x6D00);
    EXPECT_EQ(key_.Get_Challenge(out_.data(), 8), 0x6D00);
    EXPECT_TRUE(Untouched(0));
}

}  // namespace
}  // namespace qx::testing
