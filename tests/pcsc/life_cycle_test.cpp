// The life of a token, one test body on two paths to the card: the in-process virtual
// reader, and PC/SC (pcscd, vpcd, the bridge, the same card code behind them).
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST_P(LifeCycleTest, IssueContainersPinsKeysAndSigning) {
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

    const Bytes digest = ossl::Digest("SHA1", Hex("616263"));
    const Bytes prefix = Hex("3021300906052b0e03021a05000414");
    Bytes block(128, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[128 - prefix.size() - digest.size() - 1] = 0x00;
    std::copy(prefix.begin(), prefix.end(), block.end() - static_cast<long>(prefix.size() + digest.size()));
    std::copy(digest.begin(), digest.end(), block.end() - static_cast<long>(digest.size()));
    Bytes apdu = Hex("80F2400080");
    apdu.insert(apdu.end(), block.rbegin(), block.rend());
    ASSERT_EQ(key.Select_File(Hex("0005").data()), kSwSuccess);
    std::vector<uint8_t> signature;
    ASSERT_EQ(qx::TransmitApdu(key, apdu, signature), kSwSuccess);
    ASSERT_EQ(signature.size(), 128u);
    auto pkey = ossl::PublicKey(read_back.Modulus(), read_back.Exponent());
    EXPECT_TRUE(ossl::VerifyPkcs1(pkey.get(), "SHA1", digest, Bytes(signature.rbegin(), signature.rend())));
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
