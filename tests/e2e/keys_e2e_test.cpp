// Key generation, reading the public key back, and storing keys made elsewhere, on issued
// virtual tokens: 'I' (the card generates and keeps its keys in its own RSA key files) and
// 'G' (the host generates and keeps blobs in plain files), for all four slots. Each key is
// put to work with its private half where it lives, and plain OpenSSL checks the result
// against the public key read back.
#include <gtest/gtest.h>
#include <qxapp/provisioning.h>

#include <string>
#include <tuple>

#include <qxapp/provisioning.h>

#include "e2e/issued_token.h"
#include "keys/key_blobs.h"
#include "keys/key_slots.h"
#include "platform/maths/maths.h"
#include "support/owned_keys.h"
#include "token/openssl_check.h"

namespace qx::testing {
namespace {

namespace ossl = qx::token::testing::openssl;

const Bytes kSha1DigestInfo = Hex("3021300906052b0e03021a05000414");

// PKCS #1 v1.5 type 1 block of a SHA-1 digest, k bytes, big-endian.
Bytes SignatureBlock(ByteView digest, size_t k) {
    Bytes block(k, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    const size_t tail = kSha1DigestInfo.size() + digest.size();
    block[k - tail - 1] = 0x00;
    std::copy(kSha1DigestInfo.begin(), kSha1DigestInfo.end(), block.begin() + static_cast<long>(k - tail));
    std::copy(digest.begin(), digest.end(), block.end() - static_cast<long>(digest.size()));
    return block;
}

class KeysE2eTest : public IssuedTokenTest, public ::testing::WithParamInterface<std::tuple<char, int>> {
protected:
    void SetUp() override {
        IssuedTokenTest::SetUp();
        if (HasFatalFailure()) return;
        UseIssuedToken(Type());
        if (HasFatalFailure()) return;
        Connect(key_);
        SelectContainer();
    }
    void TearDown() override {
        key_.DisConnect();
        IssuedTokenTest::TearDown();
    }
    char Type() const { return std::get<0>(GetParam()); }
    int16_t KeyType() const { return static_cast<int16_t>(std::get<1>(GetParam())); }
    const keys::KeySlot& Slot() const { return *keys::SlotOfType(KeyType()); }
    int16_t Kind() const { return Slot().kind == keys::KeyKind::kExchange ? 0 : 1; }

    // Container 2: on an 'I' card issuance has left a card-made key in it.
    void SelectContainer() {
        const uint8_t id[2] = {0xAD, 0xF2};
        ASSERT_EQ(key_.Select_File(id), kSwSuccess);
    }
    void Reconnect() {
        key_.DisConnect();
        key_ = CSmart_Key();
        Connect(key_);
        SelectContainer();
    }

    // Signs a SHA-1 digest with the slot's private key where it is kept: on the card
    // (80 F2 on the private key file) or, for blob files, with the decoded blob on the
    // host. Returns the signature big-endian.
    Bytes SignWithStoredKey(ByteView digest) {
        const size_t k = Slot().ModulusLength();
        const Bytes block = SignatureBlock(digest, k);
        const Bytes operand(block.rbegin(), block.rend());
        EXPECT_EQ(key_.Select_File(Slot().private_file.data()), kSwSuccess);
        Bytes result;
        if (Type() == 'I') {
            Bytes apdu = Hex("80F24000");
            apdu.push_back(static_cast<uint8_t>(k));
            apdu.insert(apdu.end(), operand.begin(), operand.end());
            std::vector<uint8_t> response;
            EXPECT_EQ(qx::TransmitApdu(key_, apdu, response), kSwSuccess);
            result = Bytes(response.begin(), response.end());
        } else {
            uint8_t blob[keys::kKeyBlobBuffer];
            uint32_t length = 0;
            EXPECT_EQ((key_.*KeyAccess::Read_KeyBlobFile)(blob, &length), kSwSuccess);
            OwnedPrivateKey pri;
            EXPECT_EQ(keys::Decode_PriKeyBlob(pri.get(), blob, length), kSwSuccess);
            EXPECT_EQ(pri.key.bits, Slot().bits);
            result.resize(k);
            uint32_t n = static_cast<uint32_t>(k);
            EXPECT_EQ(qx::MathRsaPrivate(result.data(), &n, operand.data(), static_cast<uint32_t>(k), pri.get()), 0u);
        }
        return Bytes(result.rbegin(), result.rend());
    }

    void ExpectKeyWorks(OwnedPublicKey& pub) {
        const Bytes digest = ossl::Digest("SHA1", Hex("616263"));
        const Bytes signature = SignWithStoredKey(digest);
        ASSERT_EQ(signature.size(), Slot().ModulusLength());
        auto pkey = ossl::PublicKey(pub.Modulus(), pub.Exponent());
        EXPECT_TRUE(ossl::VerifyPkcs1(pkey.get(), "SHA1", digest, signature));
    }

    CSmart_Key key_;
};

TEST_P(KeysE2eTest, GenerateReadBackAndUse) {
    ui_->ThenPin(kUserPin);
    OwnedPublicKey generated;
    ASSERT_EQ(key_.GenerateRSAKey_LoadPub(generated.get(), KeyType()), kSwSuccess);
    EXPECT_EQ(generated.key.bits, Slot().bits);
    EXPECT_EQ(generated.Exponent(), Hex("01000100"));
    EXPECT_EQ(Dialogs("wait"), 1u);
    EXPECT_EQ(Dialogs("close_wait"), 1u);

    int16_t exchange = -1, sign = -1;
    ASSERT_EQ(key_.KeyIsValid(&exchange, &sign), kSwSuccess);
    EXPECT_EQ(Kind() == 0 ? exchange : sign, Slot().KeyState());

    // The key is in the image: a new session reads the same public key.
    Reconnect();
    OwnedPublicKey read_back;
    ASSERT_EQ(key_.Get_PublicKey(read_back.get(), Kind()), kSwSuccess);
    EXPECT_EQ(read_back.key.bits, Slot().bits);
    EXPECT_EQ(read_back.Modulus(), generated.Modulus());
    EXPECT_EQ(read_back.Exponent(), generated.Exponent());
    ui_->ThenPin(kUserPin);
    ASSERT_EQ(key_.VerifyPin(), kSwSuccess);
    ExpectKeyWorks(read_back);
}

TEST_P(KeysE2eTest, GenerateWithPrivateKeyReturnsAMatchingPair) {
    ui_->ThenPin(kUserPin);
    OwnedPublicKey pub;
    OwnedPrivateKey pri;
    ASSERT_EQ(key_.GenerateRSAKey_LoadPubandPri(pub.get(), pri.get(), KeyType()), kSwSuccess);
    ASSERT_EQ(pri.key.bits, Slot().bits);
    EXPECT_EQ(pri.Modulus(), pub.Modulus());
    OwnedPrivateKey product;
    std::copy(pri.parts.begin(), pri.parts.end(), product.parts.begin());
    product.key.bits = pri.key.bits;
    ASSERT_EQ(qx::MathRsaModulus(product.get()), 0u);
    EXPECT_EQ(product.Modulus(), pub.Modulus());

    OwnedPublicKey read_back;
    ASSERT_EQ(key_.Get_PublicKey(read_back.get(), Kind()), kSwSuccess);
    EXPECT_EQ(read_back.Modulus(), pub.Modulus());
    ExpectKeyWorks(read_back);
}

// A key made by OpenSSL, stored through SavePubkey / SavePrikey: the public key reads back
// as OpenSSL's, and a signature made with the stored private key verifies with OpenSSL.
TEST_P(KeysE2eTest, SavedOpenSslKeyReadsBackAndSigns) {
    const ossl::RsaKey made = ossl::GenerateRsa(Slot().bits);
    OwnedPublicKey pub;
    std::copy(made.modulus.begin(), made.modulus.end(), pub.modulus.begin());
    const Bytes e = Hex("01000100");
    std::copy(e.begin(), e.end(), pub.exponent.begin());
    pub.key.bits = Slot().bits;
    OwnedPrivateKey pri;
    std::copy(made.modulus.begin(), made.modulus.end(), pri.modulus.begin());
    const Bytes* parts[5] = {&made.prime1, &made.prime2, &made.crt1, &made.crt2, &made.crt3};
    for (size_t i = 0; i < 5; ++i) std::copy(parts[i]->begin(), parts[i]->end(), pri.parts[i].begin());
    pri.key.bits = Slot().bits;

    ui_->ThenPin(kUserPin);
    ASSERT_EQ(key_.VerifyPin(), kSwSuccess);
    ASSERT_EQ(key_.SavePubkey(pub.get(), KeyType()), kSwSuccess);
    ASSERT_EQ(key_.SavePrikey(pri.get(), KeyType()), kSwSuccess);

    OwnedPublicKey read_back;
    ASSERT_EQ(key_.Get_PublicKey(read_back.get(), Kind()), kSwSuccess);
    EXPECT_EQ(read_back.Modulus(), made.modulus);
    const Bytes digest = ossl::Digest("SHA1", Hex("0102"));
    EXPECT_TRUE(ossl::VerifyPkcs1(made.pkey.get(), "SHA1", digest, SignWithStoredKey(digest)));
}

std::string Name(const ::testing::TestParamInfo<std::tuple<char, int>>& info) {
    return std::string(1, std::get<0>(info.param)) + "_KeyType" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Tokens, KeysE2eTest, ::testing::Combine(::testing::Values('I', 'G'), ::testing::Values(0, 1, 2, 3)),
                         Name);

// The card keeps the private half: no command reads a private component back.
TEST_F(IssuedTokenTest, CardRefusesToExportThePrivateKey) {
    UseIssuedToken('I');
    CSmart_Key key;
    Connect(key);
    const uint8_t container[2] = {0xAD, 0xF2};
    ASSERT_EQ(key.Select_File(container), kSwSuccess);
    ui_->ThenPin(kUserPin);
    ASSERT_EQ(key.VerifyPin(), kSwSuccess);
    ASSERT_EQ(key.Select_File(keys::kPrivateKeyFileSet0.data()), kSwSuccess);
    std::vector<uint8_t> response;
    EXPECT_EQ(qx::TransmitApdu(key, Hex("00B0000040"), response), 0x6981);
    for (const char* read : {"80D8200340", "80D8200140", "80D8200740"}) {
        response.clear();
        EXPECT_NE(qx::TransmitApdu(key, Hex(read), response), kSwSuccess) << read;
        EXPECT_TRUE(response.empty()) << read;
    }
    key.DisConnect();
}

}  // namespace
}  // namespace qx::testing
