/*
 * Checks the PIN and key commands of CSmart_Key against a scripted reader: the exact APDUs for
 * verifying, changing and unblocking PINs, writing keys, and saving or reading key parameters.
 * Other tests pin the largest lengths that are sent and the inputs refused before transmit. They
 * also check that Read_KeyPara copies no more than the expected length and that card status words
 * from PIN verification come back unchanged.
 */
#include <gtest/gtest.h>

#include <array>

#include "card/card_fixture.h"

namespace qx::testing {
namespace {

const Bytes kPin = Hex("31 32 33 34");
const Bytes kData = Counting(200, 0x40);
// These become P1 and P2 of every Write_Key case.
const uint8_t kP1 = 0x01, kP2 = 0x06;

class KeyCommandApdu : public CardTest, public ::testing::WithParamInterface<ApduCase> {};

TEST_P(KeyCommandApdu, SendsExactly) {
    reader_->Expect(GetParam().apdu, kSwSuccess);
    EXPECT_EQ(GetParam().call(key_), kSwSuccess);
    EXPECT_EQ(reader_->command_hex(), std::vector<std::string>{ToHex(Hex(GetParam().apdu))});
}

// Returns the first n bytes of kData (0x40, 0x41, ...) as hex, to build the expected data field.
std::string DataHex(size_t n) { return ToHex({kData.data(), n}); }

INSTANTIATE_TEST_SUITE_P(
    Commands, KeyCommandApdu,
    ::testing::Values(
        ApduCase{"VerifyPin", [](CSmart_Key& k) { return (k.*KeyAccess::Verify_Pin)(kPin.data(), 4, 0x81); },
                 "00 20 00 81 04 31 32 33 34"},
        ApduCase{"ChangePin",
                 [](CSmart_Key& k) { return (k.*KeyAccess::Change_Pin)(kData.data(), 12, 0x00); },
                 "80 5E 01 00 0C" + DataHex(12)},
        ApduCase{"UnBlockPin",
                 [](CSmart_Key& k) { return (k.*KeyAccess::UnBlock_Pin)(kData.data(), 47, 0x01); },
                 "84 24 00 01 2F" + DataHex(47)},
        ApduCase{"WriteKeyPlain",
                 [](CSmart_Key& k) { return (k.*KeyAccess::Write_Key)(&kP1, &kP2, kData.data(), 20, 0); },
                 "80 D4 01 06 14" + DataHex(20)},
        ApduCase{"WriteKeyWithMac",
                 [](CSmart_Key& k) { return (k.*KeyAccess::Write_Key)(&kP1, &kP2, kData.data(), 95, 1); },
                 "84 D4 01 06 5F" + DataHex(95)},
        ApduCase{"WriteKeyOtherModeHasMac",
                 [](CSmart_Key& k) { return (k.*KeyAccess::Write_Key)(&kP1, &kP2, kData.data(), 4, -3); },
                 "84 D4 01 06 04" + DataHex(4)},
        ApduCase{"SaveModulus",
                 [](CSmart_Key& k) { return (k.*KeyAccess::Save_KeyPara)(2, kData.data(), 128); },
                 "80 D2 20 02 80" + DataHex(128)},
        ApduCase{"SaveExponent",
                 [](CSmart_Key& k) { return (k.*KeyAccess::Save_KeyPara)(1, kData.data(), 4); },
                 "80 D2 20 01 04" + DataHex(4)},
        ApduCase{"SavePrivateComponent",
                 [](CSmart_Key& k) { return (k.*KeyAccess::Save_KeyPara)(5, kData.data(), 64); },
                 "80 D2 A0 05 40" + DataHex(64)},
        ApduCase{"SavePrivatePart",
                 [](CSmart_Key& k) { return (k.*KeyAccess::Save_KeyPara)(8, kData.data(), 195); },
                 "80 D2 A0 08 C3" + DataHex(195)},
        ApduCase{"ReadModulus",
                 [](CSmart_Key& k) {
                     static uint8_t out[256];
                     return (k.*KeyAccess::Read_KeyPara)(2, out, 128);
                 },
                 "80 D8 00 02 80"},
        ApduCase{"ReadFullLength",
                 [](CSmart_Key& k) {
                     static uint8_t out[256];
                     return (k.*KeyAccess::Read_KeyPara)(3, out, 256);
                 },
                 "80 D8 00 03 00"}),
    CaseName);

TEST_F(CardTest, SaveKeyParaOutsideOneToEightSendsNothingAndKeepsTheStatus) {
    // 0x102 has 02 as its low byte, so refusing it shows the whole value is checked. Unlike the
    // other refusals, this one leaves m_Status as it was.
    for (int16_t n : {int16_t{0}, int16_t{9}, int16_t{-1}, int16_t{0x102}}) {
        status() = 0x6A82;
        EXPECT_EQ((key_.*KeyAccess::Save_KeyPara)(n, kData.data(), 4), kStRefused) << n;
        EXPECT_EQ(status(), 0x6A82) << n;
    }
    EXPECT_TRUE(reader_->commands().empty());
}

TEST_F(CardTest, KeyCommandsRefuseWhatDoesNotFit) {
    const Bytes big = Counting(300);
    // Each length here is one past the largest accepted in the cases above: 47 for the PIN
    // commands, 95 for Write_Key and 195 for Save_KeyPara. A length of -1 is refused as well.
    EXPECT_EQ((key_.*KeyAccess::Verify_Pin)(big.data(), 48, 0x81), kStRefused);
    EXPECT_EQ(status(), kStRefused);
    EXPECT_EQ((key_.*KeyAccess::Change_Pin)(big.data(), 48, 0x81), kStRefused);
    EXPECT_EQ((key_.*KeyAccess::UnBlock_Pin)(big.data(), 48, 0x01), kStRefused);
    EXPECT_EQ((key_.*KeyAccess::Write_Key)(&kP1, &kP2, big.data(), 96, 1), kStRefused);
    EXPECT_EQ((key_.*KeyAccess::Save_KeyPara)(2, big.data(), 196), kStRefused);
    EXPECT_EQ((key_.*KeyAccess::Save_KeyPara)(2, big.data(), -1), kStRefused);
    EXPECT_EQ((key_.*KeyAccess::Verify_Pin)(nullptr, 4, 0x81), kStRefused);
    EXPECT_EQ((key_.*KeyAccess::Write_Key)(nullptr, &kP2, big.data(), 8, 0), kStRefused);
    EXPECT_EQ((key_.*KeyAccess::Save_KeyPara)(2, nullptr, 8), kStRefused);
    uint8_t out[256];
    // As with the file reads, 257 and 0 are refused.
    EXPECT_EQ((key_.*KeyAccess::Read_KeyPara)(2, out, 257), kStRefused);
    EXPECT_EQ((key_.*KeyAccess::Read_KeyPara)(2, out, 0), kStRefused);
    EXPECT_EQ((key_.*KeyAccess::Read_KeyPara)(2, nullptr, 128), kStRefused);
    EXPECT_TRUE(reader_->commands().empty());
}

TEST_F(CardTest, ReadKeyParaDeliversTheParameterAndNoMore) {
    std::array<uint8_t, 200> out;
    out.fill(0xCC);
    // The four answer bytes are copied, and the byte after them keeps its fill.
    reader_->Expect("80 D8 00 01 04", Hex("01 00 01 00"), kSwSuccess);
    EXPECT_EQ((key_.*KeyAccess::Read_KeyPara)(1, out.data(), 4), kSwSuccess);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), Hex("01 00 01 00"));
    EXPECT_EQ(out[4], 0xCC);

    out.fill(0xCC);
    // 128 bytes answering a 64-byte read give kRdAnswerTooLarge, and out[64] stays at its fill.
    reader_->Expect("80 D8 00 02 40", Counting(128), kSwSuccess);
    EXPECT_EQ((key_.*KeyAccess::Read_KeyPara)(2, out.data(), 64), kRdAnswerTooLarge);
    EXPECT_EQ(out[64], 0xCC);
}

TEST_F(CardTest, PinStatusWordsComeBackUnchanged) {
    // A counted PIN failure (63C2) is returned and stored as the card sent it, and kSwAuthBlocked
    // likewise.
    reader_->Expect("00 20 00 81 04 31 32 33 34", 0x63C2);
    EXPECT_EQ((key_.*KeyAccess::Verify_Pin)(kPin.data(), 4, 0x81), 0x63C2);
    EXPECT_EQ(status(), 0x63C2);
    reader_->Expect("00 20 00 81 04 31 32 33 34", kSwAuthBlocked);
    EXPECT_EQ((key_.*KeyAccess::Verify_Pin)(kPin.data(), 4, 0x81), kSwAuthBlocked);
}

}  // namespace
}  // namespace qx::testing
