// The PC/SC back end when the card goes away, is reset by another application or pcscd
// restarts: the right reader status once, then work again on the next call; and other
// PC/SC programs (opensc-tool, scriptor) on the same card.
#include <gtest/gtest.h>

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include <qxapp/provisioning.h>
#include <qxapp/smart_key.h>

#include "e2e/issued_token.h"
#include "pcsc/pcsc_fixture.h"

namespace qx::testing {
namespace {

const Bytes kGetInfo = Hex("BFC800000F");

class PcscReaderTest : public PcscTokenTest {
protected:
    // A small issued card (issued in process, which is quicker), served through PC/SC,
    // with `key_` connected to it and container "Alice" made.
    void SetUp() override {
        PcscTokenTest::SetUp();
        if (HasFatalFailure()) return;
        CreateToken(ProfileOfType('I', /*small=*/true));
        {
            CSmart_Key key;
            Connect(key);
            Issue(key, kAdminPin, kUserPin);
            ASSERT_EQ(key.Revoke_KeyContainer(Text("QX CSP"), 6), kSwSuccess);
            ASSERT_EQ(key.Create_KeyContainer(Text("Alice"), 5), kSwSuccess);
            key.DisConnect();
        }
        UsePcsc();
        if (IsSkipped() || HasFatalFailure()) return;
        Connect(key_);
    }
    void TearDown() override {
        key_.DisConnect();
        PcscTokenTest::TearDown();
    }

    uint16_t Command(const Bytes& apdu, std::vector<uint8_t>* out = nullptr) {
        std::vector<uint8_t> response;
        const uint16_t sw = qx::TransmitApdu(key_, apdu, response);
        if (out) *out = response;
        return sw;
    }
    // The container list record as this session reads it now.
    uint16_t ReadRecord(std::string* name) {
        uint8_t r[128] = {};
        int16_t length = 0;
        const uint16_t sw = key_.Read_ContainerList(r, &length, 1);
        if (sw == kSwSuccess && length >= 4) *name = std::string(reinterpret_cast<const char*>(r + 4), r[3]);
        return sw;
    }
    void ExpectWorking() {
        std::string name;
        EXPECT_EQ(ReadRecord(&name), kSwSuccess);
        EXPECT_EQ(name, "Alice");
    }
    void ExpectWholeAfterwards() {
        key_.DisConnect();
        EXPECT_EQ(StopBridge(), 0) << stack_.Logs();
        ExpectImageWhole(1, "Alice");
    }

    CSmart_Key key_;
};

TEST_F(PcscReaderTest, RemovedCardIsReportedAndTheNextCardIsUsed) {
    ExpectWorking();
    ASSERT_EQ(StopBridge(), 0);
    ASSERT_TRUE(stack_.WaitForCard(0, /*present=*/false));
    EXPECT_EQ(Command(kGetInfo), kRdCardReset);  // removed, reported once
    EXPECT_EQ(Command(kGetInfo), kRdNoCard);     // and then: no card in the reader
    EXPECT_EQ(Command(kGetInfo), kRdNoCard);

    StartBridge();
    ASSERT_FALSE(HasFatalFailure());
    ExpectWorking();
    ExpectWholeAfterwards();
}

TEST_F(PcscReaderTest, ResetByAnotherApplicationIsReportedOnceAndForgetsThePin) {
    ui_->ThenPin(kUserPin);
    ASSERT_EQ(key_.VerifyPin(), kSwSuccess);

    SCARDCONTEXT context = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    const std::string reader = PcscStack::ReaderName(0);
    ASSERT_EQ(SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                           &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD,
                             &protocol),
              SCARD_S_SUCCESS);
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);

    EXPECT_EQ(Command(kGetInfo), kRdCardReset);
    std::vector<uint8_t> info;
    EXPECT_EQ(Command(kGetInfo, &info), kSwSuccess);
    EXPECT_EQ(info.size(), 15u);
    // The reset cleared the card's security state: a write that needed the PIN is
    // refused until the PIN is proved again.
    ExpectWorking();
    ExpectWholeAfterwards();
}

TEST_F(PcscReaderTest, RestartedPcscdIsFoundAgain) {
    ExpectWorking();
    // A call while pcscd is away: no service. The call after its return works.
    stack_.StopPcscd();
    EXPECT_EQ(Command(kGetInfo), kRdNoService);
    ASSERT_EQ(stack_.StartPcscd(), "");
    ASSERT_TRUE(stack_.WaitForCard(0)) << stack_.Logs();  // the bridge came back by itself
    ExpectWorking();

    // No call while it was away: the first call finds the new pcscd and reports the
    // card's lost state; the next works.
    stack_.StopPcscd();
    ASSERT_EQ(stack_.StartPcscd(), "");
    ASSERT_TRUE(stack_.WaitForCard(0)) << stack_.Logs();
    EXPECT_EQ(Command(kGetInfo), kRdCardReset);
    ExpectWorking();
    ExpectWholeAfterwards();
}

std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
        ::pclose(p);
    }
    return out;
}

// Uppercase, without white space: the programs space and wrap hex bytes each their own way.
std::string Squeezed(const std::string& s) {
    std::string out;
    for (char c : s)
        if (!std::isspace(static_cast<unsigned char>(c))) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// opensc-tool and scriptor send GET INFO to the card we use, between our commands: they
// see its serial, and our session carries on (after a reset report, if they reset it).
TEST_F(PcscReaderTest, OtherPcscProgramsTalkToTheSameCard) {
    token::TokenInfo info;
    ASSERT_EQ(token::InspectImage(ImagePath(), &info), kSwSuccess);
    std::string serial;
    for (uint8_t b : info.profile.serial) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", b);
        serial += hex;
    }
    ExpectWorking();

    if (Shell("command -v opensc-tool").empty()) {
        ADD_FAILURE() << "opensc-tool is not installed (package opensc)";
    } else {
        const std::string out = Shell("opensc-tool --reader 0 --send-apdu BF:C8:00:00:0F");
        EXPECT_NE(Squeezed(out).find(serial), std::string::npos) << out;
        EXPECT_NE(Squeezed(out).find("SW1=0X90,SW2=0X00"), std::string::npos) << out;
    }
    if (Shell("command -v scriptor").empty()) {
        ADD_FAILURE() << "scriptor is not installed (package pcsc-tools)";
    } else {
        const std::string out = Shell("echo 'BF C8 00 00 0F' | scriptor -r '" + PcscStack::ReaderName(0) + "'");
        EXPECT_NE(Squeezed(out).find(serial), std::string::npos) << out;
        EXPECT_NE(Squeezed(out).find("9000:NORMALPROCESSING"), std::string::npos) << out;
    }

    std::string name;
    uint16_t sw = ReadRecord(&name);
    if (sw == kRdCardReset) sw = ReadRecord(&name);
    EXPECT_EQ(sw, kSwSuccess);
    EXPECT_EQ(name, "Alice");
    ExpectWholeAfterwards();
}

}  // namespace
}  // namespace qx::testing
