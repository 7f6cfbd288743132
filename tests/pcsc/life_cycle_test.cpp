// The life of a token, one test body on two paths to the card: the in-process virtual
// reader, and PC/SC (pcscd, vpcd, the bridge, the same card code behind them).
#include <gtest/gtest.h>

#include <string>

#include <qxapp/provisioning.h>
#include <qxapp/smart_key.h>

#include "e2e/issued_token.h"
#include "pcsc/pcsc_fixture.h"
#include "support/owned_keys.h"
#include "token/openssl_check.h"

namespace qx::testing {
namespace {

namespace ossl = qx::token::testing::openssl;

class LifeCycleTest : public PcscTokenTest, public ::testing::WithParamInterface<ReaderPath> {
protected:
    void SetUp() override {
        PcscTokenTest::SetUp();
        if (HasFatalFailure()) return;
        CreateToken(ProfileOfType('I', /*small=*/true));
        if (GetParam() == ReaderPath::kPcsc) UsePcsc();
    }
};

TEST_P(LifeCycleTest, IssueContainersPinsKeysSigningCertificatesEnvelopes) {
    CSmart_Key key;
    Connect(key);
    Issue(key, kAdminPin, kUserPin);

    // Containers: the small card has one, which issuance made as the marker container.
    uint8_t record[128] = {};
    int16_t length = 0;
    ASSERT_EQ(key.Read_ContainerList(record, &length, 1), kSwSuccess);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record + 4), record[3]), "QX CSP");
    ASSERT_EQ(key.Revoke_KeyContainer(Text("QX CSP"), 6), kSwSuccess);
    ASSERT_EQ(key.Create_KeyContainer(Text("Alice"), 5), kSwSuccess);
    EXPECT_EQ(key.Create_KeyContainer(Text("Bob"), 3), kSwNotEnoughMemory);

    // PINs, on a fresh session so that nothing is cached.
    key.DisConnect();
    key = CSmart_Key();
    Connect(key);
    EXPECT_EQ(key.ChangePin(Text("0000"), 4, Text("1111"), 4), 0x63C4);
    ASSERT_EQ(key.ChangePin(Text(kUserPin), 4, Text("24680"), 5), kSwSuccess);
    ui_->ThenPin("24680");
    uint8_t id[2] = {};
    ASSERT_EQ(key.Select_KeyContainer(Text("Alice"), 5, id), kSwSuccess);
    EXPECT_EQ(id[0], 0xAD);
    EXPECT_EQ(id[1], 0xF1);

    // A key pair made by the card, read back, and a signature from the card that
    // OpenSSL verifies with it.
    OwnedPublicKey generated;
    ASSERT_EQ(key.GenerateRSAKey_LoadPub(generated.get(), 0), kSwSuccess);
    OwnedPublicKey read_back;
    ASSERT_EQ(key.Get_PublicKey(read_back.get(), 0), kSwSuccess);
    ASSERT_EQ(read_back.Modulus(), generated.Modulus());

    // Signing with it, checked by OpenSSL, and by the library itself.
    const Bytes digest = ossl::Digest("SHA1", Hex("616263"));
    Bytes signature(128);
    uint32_t signature_length = 0;
    ASSERT_EQ(key.DigitalSign_Exchangekey(digest.data(), 20, signature.data(), &signature_length), kSwSuccess);
    ASSERT_EQ(signature_length, 128u);
    auto pkey = ossl::PublicKey(read_back.Modulus(), read_back.Exponent());
    EXPECT_TRUE(ossl::VerifyPkcs1(pkey.get(), "SHA1", digest, ossl::Reversed(signature)));
    EXPECT_EQ(key.VerifySign_Exchangekey(signature.data(), 128, digest.data(), 20), kSwSuccess);

    // A certificate stored and read back whole.
    Bytes certificate = Hex("30820100");
    for (int i = 0; i < 256; ++i) certificate.push_back(static_cast<uint8_t>(i));
    ASSERT_EQ(key.Update_CerFileEx(certificate.data(), static_cast<uint32_t>(certificate.size())), kSwSuccess);
    Bytes stored(2048);
    uint32_t stored_length = 0;
    ASSERT_EQ(key.Read_CerFileEx(stored.data(), &stored_length), kSwSuccess);
    EXPECT_EQ(Bytes(stored.begin(), stored.begin() + stored_length), certificate);

    // An envelope sealed for the exchange key and opened by the card.
    Bytes data(100);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    Bytes sealed(104), block(128), opened(104);
    uint32_t sealed_length = 0, opened_length = 0;
    ASSERT_EQ(key.Generate_Envelope(data.data(), 100, sealed.data(), &sealed_length, block.data()), kSwSuccess);
    ASSERT_EQ(key.Open_Envelope(block.data(), sealed.data(), sealed_length, opened.data(), &opened_length), kSwSuccess);
    EXPECT_EQ(Bytes(opened.begin(), opened.begin() + opened_length), data);
    EXPECT_EQ(key.DisConnect(), kSwSuccess);

    if (HasBridge()) {
        EXPECT_EQ(StopBridge(), 0) << stack_.Logs();
    }
    ExpectImageWhole(1, "Alice");
}

INSTANTIATE_TEST_SUITE_P(Readers, LifeCycleTest, ::testing::Values(ReaderPath::kInProcess, ReaderPath::kPcsc),
                         PathName);

}  // namespace
}  // namespace qx::testing
