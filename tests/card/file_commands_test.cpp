/*
 * Checks the file commands of CSmart_Key against a scripted reader: select, create, delete, clear,
 * and reading or updating binary data and records. Each parameterised case pairs one call with the
 * exact APDU it must send. The fixture connects the key in SetUp, so every test starts on a
 * connected card. Each test scripts the reader with Expect before making the call. Other tests pin
 * down the size and pointer limits that are refused before any transmit. They also check that a
 * read copies the card's answer only when it fits the length the caller expected, and only on
 * success.
 */
#include <gtest/gtest.h>

#include <array>

#include "card/card_fixture.h"

namespace qx::testing {
namespace {

const uint8_t kMf[2] = {0x3F, 0x00};
const uint8_t kAdf1[2] = {0xAD, 0xF1};
const uint8_t kZero = 0x00, k80 = 0x80, k01 = 0x01, k04 = 0x04, kType = 0x38;
const uint8_t kMac[4] = {0x11, 0x22, 0x33, 0x44};

// The buffer is static and 256 bytes, so it holds the largest read any case asks for. kMac goes
// into every call, so the cases show which modes actually carry it. With mode 2, P1 01, P2 02 and
// expected 0x10, the APDU is "04 B0 01 02 04 11 22 33 44 10": Lc 04, then the four MAC bytes, then
// Le 10. Modes 0 and 1 leave the MAC out.
uint16_t ReadBinary(CSmart_Key& k, uint8_t p1, uint8_t p2, uint32_t expected, int16_t mode) {
    static uint8_t out[256];
    return (k.*KeyAccess::myRead_Binary)(&p1, &p2, out, expected, mode, kMac);
}
// Same as ReadBinary, but for the record command (INS B2). ReadRecordWithMac shows that mode 5
// also carries the MAC.
uint16_t ReadRecord(CSmart_Key& k, uint8_t p1, uint8_t p2, uint32_t expected, int16_t mode) {
    static uint8_t out[256];
    return (k.*KeyAccess::myRead_Record)(&p1, &p2, out, expected, mode, kMac);
}

class FileCommandApdu : public CardTest, public ::testing::WithParamInterface<ApduCase> {};

// The command list is compared after Hex then ToHex, so spacing in the case strings does not
// matter ("00A4000002ADF1" is written unspaced). The list must hold exactly one command, so an
// extra or retried transmit fails the test.
TEST_P(FileCommandApdu, SendsExactly) {
    reader_->Expect(GetParam().apdu, kSwSuccess);
    EXPECT_EQ(GetParam().call(key_), kSwSuccess);
    EXPECT_EQ(reader_->command_hex(), std::vector<std::string>{ToHex(Hex(GetParam().apdu))});
}

// kTen is A0 to A9. The update cases send a prefix of it, so the data length appears both as Lc
// and as the number of bytes that follow. For example, a length of 3 gives "03 A0 A1 A2".
const Bytes kTen = Counting(10, 0xA0);
const Bytes kCreateData = Hex("AD F1 38 00 00 00 FF FF");

// In these cases mode 0 gives class 00 and any other mode gives class 04. An expected length of
// 256 is encoded as Le 00. ClearDf sends only the four header bytes, with no Lc or Le.
INSTANTIATE_TEST_SUITE_P(
    Commands, FileCommandApdu,
    ::testing::Values(
        ApduCase{"SelectMf", [](CSmart_Key& k) { return k.Select_File(kMf); }, "00 A4 00 00 02 3F 00"},
        ApduCase{"SelectContainer", [](CSmart_Key& k) { return k.Select_File(kAdf1); }, "00A4000002ADF1"},
        ApduCase{"CreateFile",
                 [](CSmart_Key& k) {
                     // The type byte becomes P2 (0x38) and the data length becomes Lc: 8 bytes
                     // give 08, followed by the data unchanged.
                     return (k.*KeyAccess::Create_File)(&kType, kCreateData.data(), kCreateData.size());
                 },
                 "80 E0 00 38 08 AD F1 38 00 00 00 FF FF"},
        ApduCase{"DeleteFile", [](CSmart_Key& k) { return (k.*KeyAccess::Delete_File)(kAdf1); },
                 "80 E4 00 00 02 AD F1"},
        ApduCase{"ClearDf", [](CSmart_Key& k) { return (k.*KeyAccess::Clear_DF)(); }, "BF CE 00 00"},
        ApduCase{"ReadBinaryPlain", [](CSmart_Key& k) { return ReadBinary(k, 0x00, 0x80, 0x80, 0); },
                 "00 B0 00 80 80"},
        ApduCase{"ReadBinaryMode1", [](CSmart_Key& k) { return ReadBinary(k, 0x9A, 0x00, 6, 1); },
                 "04 B0 9A 00 06"},
        ApduCase{"ReadBinaryWithMac", [](CSmart_Key& k) { return ReadBinary(k, 0x01, 0x02, 0x10, 2); },
                 "04 B0 01 02 04 11 22 33 44 10"},
        ApduCase{"ReadBinaryNegativeModeCarriesMac",
                 [](CSmart_Key& k) { return ReadBinary(k, 0x01, 0x02, 0x10, -1); },
                 "04 B0 01 02 04 11 22 33 44 10"},
        ApduCase{"ReadBinary256IsLe00", [](CSmart_Key& k) { return ReadBinary(k, 0x00, 0x00, 256, 0); },
                 "00 B0 00 00 00"},
        ApduCase{"ReadRecordPlain", [](CSmart_Key& k) { return ReadRecord(k, 0x01, 0x04, 0x80, 0); },
                 "00 B2 01 04 80"},
        ApduCase{"ReadRecordMode1", [](CSmart_Key& k) { return ReadRecord(k, 0x01, 0x04, 0x80, 1); },
                 "04 B2 01 04 80"},
        ApduCase{"ReadRecordWithMac", [](CSmart_Key& k) { return ReadRecord(k, 0x03, 0x04, 256, 5); },
                 "04 B2 03 04 04 11 22 33 44 00"},
        ApduCase{"UpdateRecordMode1",
                 [](CSmart_Key& k) {
                     // Mode 1 only switches the class to 04. The ten bytes go out as given with Lc
                     // 0A, and nothing is appended.
                     return (k.*KeyAccess::myUpdate_Record)(&k01, &k04, kTen.data(), 10, 1);
                 },
                 "04 DC 01 04 0A A0 A1 A2 A3 A4 A5 A6 A7 A8 A9"},
        ApduCase{"UpdateRecordPlain",
                 [](CSmart_Key& k) {
                     return (k.*KeyAccess::myUpdate_Record)(&k01, &k04, kTen.data(), 3, 0);
                 },
                 "00 DC 01 04 03 A0 A1 A2"},
        ApduCase{"UpdateBinaryPlain",
                 [](CSmart_Key& k) {
                     return (k.*KeyAccess::myUpdate_Binary)(&kZero, &k80, kTen.data(), 2, 0);
                 },
                 "00 D6 00 80 02 A0 A1"},
        ApduCase{"UpdateBinaryWithMac",
                 [](CSmart_Key& k) {
                     // Even with mode 7 the update carries only the caller's bytes (Lc 04). Unlike
                     // the reads, no MAC is added.
                     return (k.*KeyAccess::myUpdate_Binary)(&k80, &kZero, kTen.data(), 4, 7);
                 },
                 "04 D6 80 00 04 A0 A1 A2 A3"}),
    CaseName);

// 251 bytes (Lc FB) is the most Update_Binary sends, and 95 (Lc 5F) the most Create_File sends.
// The next test shows that 252 and 96 are refused.
TEST_F(CardTest, LargestDataThatFitsIsSent) {
    const Bytes data = Counting(251);
    reader_->Expect("00 D6 00 00 FB" + ToHex(data), kSwSuccess);
    EXPECT_EQ((key_.*KeyAccess::myUpdate_Binary)(&kZero, &kZero, data.data(), 251, 0), kSwSuccess);
    const Bytes create = Counting(95);
    reader_->Expect("80 E0 00 38 5F" + ToHex(create), kSwSuccess);
    EXPECT_EQ((key_.*KeyAccess::Create_File)(&kType, create.data(), 95), kSwSuccess);
}

// Data that would not fit the command, and missing pointers, are refused before anything
// reaches the card.
TEST_F(CardTest, FileCommandsRefuseWhatDoesNotFit) {
    const Bytes big = Counting(300);
    uint8_t out[256];
    // The status is preset to a card error so that the check on the next line proves a refusal
    // overwrites m_Status with kStRefused.
    status() = 0x6A82;
    EXPECT_EQ((key_.*KeyAccess::Create_File)(&kType, big.data(), 96), kStRefused);
    EXPECT_EQ(status(), kStRefused);
    EXPECT_EQ((key_.*KeyAccess::myUpdate_Binary)(&kZero, &kZero, big.data(), 252, 0), kStRefused);
    EXPECT_EQ((key_.*KeyAccess::myUpdate_Record)(&k01, &k04, big.data(), 252, 1), kStRefused);
    // An expected length of 257 cannot be expressed in one Le byte, and 0 is refused as well. Mode
    // 2 without a MAC pointer is refused.
    EXPECT_EQ((key_.*KeyAccess::myRead_Binary)(&kZero, &kZero, out, 257, 0, nullptr), kStRefused);
    EXPECT_EQ((key_.*KeyAccess::myRead_Binary)(&kZero, &kZero, out, 0, 0, nullptr), kStRefused);
    EXPECT_EQ((key_.*KeyAccess::myRead_Record)(&k01, &k04, out, 16, 2, nullptr), kStRefused);
    EXPECT_EQ((key_.*KeyAccess::myRead_Record)(&k01, nullptr, out, 16, 0, nullptr), kStRefused);
    EXPECT_EQ((key_.*KeyAccess::myRead_Binary)(&kZero, &kZero, nullptr, 16, 0, nullptr), kStRefused);
    EXPECT_EQ((key_.*KeyAccess::Create_File)(nullptr, big.data(), 8), kStRefused);
    EXPECT_EQ((key_.*KeyAccess::Create_File)(&kType, nullptr, 8), kStRefused);
    EXPECT_EQ((key_.*KeyAccess::myUpdate_Binary)(nullptr, &kZero, big.data(), 8, 0), kStRefused);
    EXPECT_EQ(key_.Select_File(nullptr), kStRefused);
    EXPECT_EQ((key_.*KeyAccess::Delete_File)(nullptr), kStRefused);
    // None of the refusals above reached the reader.
    EXPECT_TRUE(reader_->commands().empty());
}

class ReadTest : public CardTest {
protected:
    // The output is filled with 0xCC before every read, so Untouched can show how far the library
    // wrote. The array is 300 bytes, more than any read asks for, so an overrun would land in
    // bytes that are checked.
    uint16_t Read(uint32_t expected) {
        out_.fill(0xCC);
        const uint8_t p1 = 0x00, p2 = 0x00;
        return (key_.*KeyAccess::myRead_Binary)(&p1, &p2, out_.data(), expected, 0, nullptr);
    }
    bool Untouched(size_t from) const {
        for (size_t i = from; i < out_.size(); ++i)
            if (out_[i] != 0xCC) return false;
        return true;
    }
    std::array<uint8_t, 300> out_{};
};

TEST_F(ReadTest, AnswerIsCopiedToTheOutput) {
    reader_->Expect("00 B0 00 00 10", Counting(16), kSwSuccess);
    EXPECT_EQ(Read(16), kSwSuccess);
    EXPECT_EQ(Bytes(out_.begin(), out_.begin() + 16), Counting(16));
    EXPECT_TRUE(Untouched(16));
}

TEST_F(ReadTest, AnswerFetchedWithGetResponseIsCopied) {
    // A 6100 answer makes the library send GET RESPONSE with that low byte as Le (00, meaning
    // 256). The 256 bytes it returns are what reach the output.
    reader_->Expect("00 B0 00 00 00", 0x6100);
    reader_->Expect("00 C0 00 00 00", Counting(256), kSwSuccess);
    EXPECT_EQ(Read(256), kSwSuccess);
    EXPECT_EQ(Bytes(out_.begin(), out_.begin() + 256), Counting(256));
    EXPECT_TRUE(Untouched(256));
}

// The caller said how much room it has; a card that answers more never gets past it.
TEST_F(ReadTest, LongerAnswerThanExpectedIsAnErrorNotAnOverrun) {
    // A direct answer of 16 bytes to a 4-byte read is rejected, and so is a 6110 answer whose GET
    // RESPONSE (Le 10) brings 16 bytes. In both cases no byte is written.
    reader_->Expect("00 B0 00 00 04", Counting(16), kSwSuccess);
    EXPECT_EQ(Read(4), kRdAnswerTooLarge);
    EXPECT_TRUE(Untouched(0));
    reader_->Expect("00 B0 00 00 04", 0x6110);
    reader_->Expect("00 C0 00 00 10", Counting(16), kSwSuccess);
    EXPECT_EQ(Read(4), kRdAnswerTooLarge);
    EXPECT_TRUE(Untouched(0));
}

TEST_F(ReadTest, FailedReadLeavesTheOutputUntouched) {
    // A warning status such as 6282 is returned and stored as it is. The data that came with it is
    // not copied.
    reader_->Expect("00 B0 00 00 08", Counting(8), 0x6282);
    EXPECT_EQ(Read(8), 0x6282);
    EXPECT_EQ(status(), 0x6282);
    EXPECT_TRUE(Untouched(0));
}

TEST_F(CardTest, SelectDiscardsTheControlInformationAndReturnsTheCardStatus) {
    // Select_File takes no output buffer: the 40 bytes of the answer are dropped and only the
    // status word is returned.
    reader_->Expect("00 A4 00 00 02 AD F1", Counting(40), kSwSuccess);
    EXPECT_EQ(key_.Select_File(kAdf1), kSwSuccess);
    reader_->Expect("00 A4 00 00 02 AD F1", kSwFileNotFound);
    EXPECT_EQ(key_.Select_File(kAdf1), kSwFileNotFound);
    EXPECT_EQ(status(), kSwFileNotFound);
}

}  // namespace
}  // namespace qx::testing
