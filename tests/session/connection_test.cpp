/*
 * Tests how CSmart_Key connects to a reader: which ports it scans and in what order, and which
 * capability flags it sets from the card's GET INFO answer. They also cover what DisConnect,
 * Reset_Card and Set_TimeOut do with the port and card. Each test scripts the reader back end in
 * advance, calls the key, then checks the reader's recorded calls and the key's private members
 * through the KeyAccess member pointers.
 */
#include <gtest/gtest.h>

#include <vector>

#include "session/capability_flags.h"
#include "support/reader_fixture.h"

namespace qx::testing {
namespace {

using ConnectionTest = ScriptedReaderTest;

// One scan: the requested port, the ports that have a reader, the exact order of ports the key is
// expected to try, the port left in m_Port, and whether a connection results.
struct ScanCase {
    int16_t requested;
    std::vector<int16_t> readers;  // ports with a reader
    std::vector<int16_t> tried;
    int16_t final_port;
    bool connected;
};

class PortScanTest : public ScriptedReaderTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(PortScanTest, TriesPortsInOrderAndRecordsTheOneOpened) {
    const ScanCase& c = GetParam();
    // Each reader port answers with handle 0x100 plus the port number, so the returned handle
    // shows which port was opened; port 23 gives 0x117.
    for (int16_t p : c.readers) reader_->AcceptPort(p, 0x100 + static_cast<uint32_t>(p));
    // Every command gets the information record for version 00 81 and type 'G', which CardTypeTest
    // shows is accepted, so only the port scan decides the outcome.
    reader_->Otherwise([](ByteView) { return Answer{CardInfo(0x00, 0x81, 'G'), kSwSuccess}; });
    CSmart_Key key(c.requested);
    const uint32_t handle = key.Connect_Port(c.requested);
    EXPECT_EQ(reader_->ports_tried(), c.tried);
    EXPECT_EQ(key.*KeyAccess::m_Port, c.final_port);
    if (c.connected) {
        EXPECT_EQ(handle, 0x100u + static_cast<uint32_t>(c.final_port));
        // When nothing connects, m_Port keeps the requested port and the status is kRdNoReader.
        EXPECT_EQ(key.*KeyAccess::m_Slot, 1);
    } else {
        EXPECT_EQ(handle, 0u);
        EXPECT_EQ(key.*KeyAccess::m_Status, kRdNoReader);
    }
}

// For example, 21 with a reader on 2 tries 21 to 24, wraps to 1, and stops at 2. The same start
// with no reader anywhere tries all eight ports and leaves m_Port at the requested value.
INSTANTIATE_TEST_SUITE_P(
    Scans, PortScanTest,
    ::testing::Values(
        ScanCase{21, {23}, {21, 22, 23}, 23, true},
        ScanCase{21, {2}, {21, 22, 23, 24, 1, 2}, 2, true},
        ScanCase{22, {}, {22, 23, 24, 1, 2, 3, 4}, 22, false},
        ScanCase{0, {3}, {0, 1, 2, 3}, 3, true},
        ScanCase{2, {4}, {2, 3, 4}, 4, true},        // 1-4: from the named port upwards
        ScanCase{2, {1}, {2, 3, 4}, 2, false},
        ScanCase{7, {7}, {}, 7, false},             // 5-20 name no reader
        ScanCase{25, {1}, {}, 25, false},           // nor do 25 and above
        ScanCase{-1, {0}, {}, -1, false}));

// GET INFO version bytes v0 and v1 and the type letter, with whether the card is accepted and
// whether it gets the card-RSA flag values.
struct FlagCase {
    uint8_t v0, v1;
    char type;
    bool accepted;
    bool card_rsa;
};

class CardTypeTest : public ScriptedReaderTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(CardTypeTest, SetsCapabilityFlagsFromVersionAndType) {
    const FlagCase& c = GetParam();
    reader_->AcceptPort(21, 0x77);
    // The type letter is matched by case: 'I' with version 86 01 counts as card RSA, but 'i' with
    // the same version is accepted without it.
    reader_->Expect("BFC800000F", CardInfo(c.v0, c.v1, c.type));
    // A previous card-RSA connection must not leak into this one.
    SetCardRsaCapabilities();
    CSmart_Key key;
    EXPECT_EQ(key.Connect_Port(21), c.accepted ? 0x77u : 0u);
    // A card-RSA card is expected to set all six modes below to 0, and every other card to 1.
    const int16_t card = c.card_rsa ? 0 : 1;
    EXPECT_EQ(g_OpenEnvelope_Mode, card);
    EXPECT_EQ(g_GenerateEnvelope_Mode, card);
    EXPECT_EQ(g_RSADecrypt_Mode, card);
    EXPECT_EQ(g_DigitalSign_Mode, card);
    EXPECT_EQ(g_GenerateRSAKey_Mode, card);
    EXPECT_EQ(g_RSAKeyFile_Mode, card);
    // Hashing, imported keys and the host decryption switch stay on the host for every card.
    EXPECT_EQ(g_ImportPubkey_Mode, 1);
    EXPECT_EQ(g_RSADecrypt_HostMode, 1);
    EXPECT_EQ(g_Spare_Mode, 1);
    EXPECT_EQ(g_MD5_Mode, 1);
    EXPECT_EQ(g_SHA1_Mode, 1);
    // The connection sequence: open, open card, reset, GET INFO.
    std::vector<std::string> names;
    for (const auto& call : reader_->calls()) names.push_back(call.name);
    // Rejected cards get the same four calls with no close, so a refused version leaves the port
    // open, as the next test relies on.
    EXPECT_EQ(names, (std::vector<std::string>{"open", "open_card", "reset", "transmit"}));
}

INSTANTIATE_TEST_SUITE_P(Cards, CardTypeTest,
                         ::testing::Values(FlagCase{0x86, 0x01, 'I', true, true},
                                           FlagCase{0x00, 0x81, 'H', true, true},
                                           FlagCase{0x00, 0x81, 'G', true, false},
                                           FlagCase{0x86, 0x01, 'i', true, false},
                                           FlagCase{0x00, 0x82, 'I', false, false},
                                           FlagCase{0x81, 0x00, 'I', false, false}));

TEST_F(ConnectionTest, UnknownVersionLeavesThePortOpenUntilDisConnect) {
    reader_->AcceptPort(21, 0x77);
    reader_->Expect("BFC800000F", CardInfo(0x00, 0x82, 'I'));
    CSmart_Key key;
    EXPECT_EQ(key.Connect_Port(21), 0u);
    // A refused version still records success in m_Status and keeps the reader handle, so only
    // DisConnect closes port 0x77.
    EXPECT_EQ(key.*KeyAccess::m_Status, kSwSuccess);
    EXPECT_EQ(key.*KeyAccess::m_hReader, 0x77u);
    EXPECT_EQ(key.DisConnect(), kSwSuccess);
    EXPECT_EQ(reader_->calls().back().name, "close");
    EXPECT_EQ(reader_->calls().back().handle, 0x77u);
}

TEST_F(ConnectionTest, CardThatDoesNotAnswerGetInfoIsNotAccepted) {
    reader_->AcceptPort(21);
    reader_->Expect("BFC800000F", 0x6D00);
    SetCardRsaCapabilities();
    CSmart_Key key;
    EXPECT_EQ(key.Connect_Port(21), 0u);
    // The card's 6D00 answer to GET INFO becomes the key's status, and the flags are reset to 1
    // even after SetCardRsaCapabilities.
    EXPECT_EQ(key.*KeyAccess::m_Status, 0x6D00);
    EXPECT_EQ(g_RSAKeyFile_Mode, 1);
}

TEST_F(ConnectionTest, ShortInformationRecordIsNotAccepted) {
    reader_->AcceptPort(21);
    // Two bytes are too short for an information record, and the card is refused.
    reader_->Expect("BFC800000F", Hex("86 01"));
    CSmart_Key key;
    EXPECT_EQ(key.Connect_Port(21), 0u);
    EXPECT_EQ(g_DigitalSign_Mode, 1);
}

TEST_F(ConnectionTest, DisConnectTwiceReturnsOneTheSecondTime) {
    CSmart_Key key;
    ConnectCard(key);
    EXPECT_EQ(key.DisConnect(), kSwSuccess);
    key.*KeyAccess::m_Status = 0x1234;
    // The second DisConnect finds no port, returns kStNoPort, leaves m_Status alone and makes no
    // reader call.
    EXPECT_EQ(key.DisConnect(), kStNoPort);
    EXPECT_EQ(key.*KeyAccess::m_Status, 0x1234) << "a DisConnect without a port changes no status";
    std::vector<std::string> names;
    for (const auto& call : reader_->calls()) names.push_back(call.name);
    EXPECT_EQ(names, (std::vector<std::string>{"close_card", "close"}));
}

TEST_F(ConnectionTest, CloseCardFailureStillClosesThePort) {
    CSmart_Key key;
    ConnectCard(key);
    reader_->SetCardCallStatus(kRdCardReset);
    // The close_card error is what DisConnect returns, but the port is closed anyway and the
    // handle is cleared.
    EXPECT_EQ(key.DisConnect(), kRdCardReset);
    EXPECT_EQ(reader_->calls().back().name, "close");
    EXPECT_EQ(key.*KeyAccess::m_hReader, 0u);
}

TEST_F(ConnectionTest, ResetCardCopiesTheAnswerToReset) {
    CSmart_Key key;
    uint8_t atr[52];
    int32_t length = 99;
    // With no port, Reset_Card returns kStNoPort and sets the length to 0, overwriting the 99
    // passed in.
    EXPECT_EQ(key.Reset_Card(atr, &length), kStNoPort);
    EXPECT_EQ(length, 0);

    ConnectCard(key);
    const Bytes expected = Hex("3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 01 00 00 00 00 6A");
    reader_->SetAtr(expected);
    // The 20-byte answer to reset is copied into the 52-byte buffer, and its length is written
    // back.
    EXPECT_EQ(key.Reset_Card(atr, &length), kSwSuccess);
    ASSERT_EQ(length, 20);
    EXPECT_EQ(Bytes(atr, atr + 20), expected);
}

// A copy shares the reader handle: reconnecting must not close the port under it.
TEST_F(ConnectionTest, ReconnectingLeavesThePreviousPortOpen) {
    CSmart_Key key;
    ConnectCard(key);
    const CSmart_Key copy(key);
    reader_->Expect("BFC800000F", CardInfo(0x86, 0x01, 'I'));
    EXPECT_NE(key.Connect_Port(21), 0u);
    std::vector<std::string> names;
    for (const auto& call : reader_->calls()) names.push_back(call.name);
    // Only the new connection's four calls appear; no close is sent for the handle the copy still
    // holds.
    EXPECT_EQ(names, (std::vector<std::string>{"open", "open_card", "reset", "transmit"}));
}

TEST_F(ConnectionTest, SetTimeOutPassesThrough) {
    CSmart_Key key;
    ConnectCard(key);
    EXPECT_EQ(key.Set_TimeOut(1000, 2000), kSwSuccess);
    EXPECT_EQ(reader_->calls().back().name, "timeout");
}

}  // namespace
}  // namespace qx::testing
