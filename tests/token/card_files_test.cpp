// File system, addressing, memory and transport behaviour of the card, APDU by APDU.
#include "card_fixture.h"

namespace qx::token::testing {
namespace {

class CardFilesTest : public CardTest {
protected:
    // MF on a blank small card, with the master right the transport key gives.
    void BuildMf() {
        ASSERT_EQ(io_.ExternalAuthenticate(0x00, kZeroKey), 0x9000);
        ASSERT_EQ(Sw("80E000000B 3F00000000020038000000"), 0x9000);
    }
    // Transparent file, free to read and write.
    uint16_t CreateEf(const std::string& fid, uint16_t size) {
        char sz[5];
        std::snprintf(sz, sizeof sz, "%04X", size);
        return Sw("80E000030D" + fid + sz + "000000000000000000");
    }
    uint16_t CreateDf(const std::string& fid, uint16_t size) {
        char sz[5];
        std::snprintf(sz, sizeof sz, "%04X", size);
        return Sw("80E000020D" + fid + sz + "000000000039000000");
    }
};

TEST_F(CardFilesTest, UnknownClassesAndInstructionsAreRefused) {
    struct Case {
        const char* apdu;
        uint16_t sw;
    } cases[] = {
        {"00FF0000", 0x6D00},                    // unknown instruction
        {"10A40000023F00", 0x6E00},              // unknown class
        {"80A40000023F00", 0x6E00},              // known instruction, wrong class
        {"04B0000010", 0x6882},                  // plain MAC
        {"04DC010404 11223344", 0x6882},
        {"00A4", 0x6700},                        // shorter than a header
        {"00A4000005 3F00", 0x6700},             // Lc announces more than is sent
        {"00A4000002 3F0000 00", 0x6700},
        {"8024000100", 0x6E00},                  // UNBLOCK only with secure messaging
    };
    for (const Case& c : cases) EXPECT_EQ(Sw(c.apdu), c.sw) << c.apdu;
}

TEST_F(CardFilesTest, GetInfoReportsProfileSerialAndFreeMemory) {
    EXPECT_EQ(Answer("BFC800000F"), "8601" "00" "49" "010203040506070809" "1000" "9000");
    UseProfile(Profile{{0x00, 0x81}, 'G', 30000, {}});
    EXPECT_EQ(Answer("BFC800000F"), "0081" "00" "47" "010203040506070809" "7530" "9000");
}

// Le shorter than the answer leaves the rest for GET RESPONSE (61xx); a command without
// Le that produces data answers 61xx; any other command drops what is waiting.
TEST_F(CardFilesTest, LeAndGetResponseBehaveLikeT0) {
    EXPECT_EQ(Answer("BFC8000005"), "8601004901" "610A");
    EXPECT_EQ(Answer("00C000000A"), "02030405060708091000" "9000");
    EXPECT_EQ(Answer("00C000000A"), "6985");

    EXPECT_EQ(Answer("BFC8000020"), "6C0F");
    EXPECT_EQ(Answer("00C000000F"), "8601004901020304050607080910009000");

    EXPECT_EQ(Answer("BFC80000"), "610F");
    EXPECT_EQ(Answer("00C000000F"), "8601004901020304050607080910009000");

    EXPECT_EQ(Answer("BFC80000"), "610F");
    EXPECT_EQ(Answer("BFC80001"), "6B00");
    EXPECT_EQ(Answer("00C000000F"), "6985");
}

TEST_F(CardFilesTest, MemoryIsChargedAndGivenBack) {
    BuildMf();
    EXPECT_EQ(io_.FreeMemory(), 4096);
    ASSERT_EQ(CreateDf("1000", 1000), 0x9000);  // 1000 + 48 from the pool
    EXPECT_EQ(io_.FreeMemory(), 4096 - 1048);

    // Inside the DF: a record file takes length x count + 16, a transparent file size + 16.
    ASSERT_EQ(Sw("80E000040F 0401 0A05 0000000000000000000000"), 0x9000);
    ASSERT_EQ(CreateEf("0101", 1000 - 66 - 16), 0x9000);  // exactly the rest
    EXPECT_EQ(CreateEf("0102", 0), 0x6A84);
    EXPECT_EQ(io_.FreeMemory(), 4096 - 1048);             // the pool does not see inside

    ASSERT_EQ(Sw("80E4000002 0401"), 0x9000);
    EXPECT_EQ(CreateEf("0102", 51), 0x6A84);
    EXPECT_EQ(CreateEf("0102", 50), 0x9000);

    ASSERT_EQ(Sw("BFCE0000"), 0x9000);
    EXPECT_EQ(CreateEf("0103", 1000 - 16), 0x9000);

    // The pool: a DF that takes exactly what is left, then nothing more fits.
    ASSERT_EQ(Sw("00A40000023F00"), 0x9000);
    EXPECT_EQ(CreateDf("2000", 4096 - 1048 - 48 + 1), 0x6A84);
    EXPECT_EQ(CreateDf("2000", 4096 - 1048 - 48), 0x9000);
    EXPECT_EQ(io_.FreeMemory(), 0);
    ASSERT_EQ(Sw("00A40000023F00"), 0x9000);
    EXPECT_EQ(CreateDf("3000", 0), 0x6A84);
    ASSERT_EQ(Sw("80E4000002 1000"), 0x9000);
    EXPECT_EQ(io_.FreeMemory(), 1048);
}

TEST_F(CardFilesTest, SelectSearchesChildrenSelfParentSiblingsThenMf) {
    BuildMf();
    ASSERT_EQ(CreateEf("0E01", 4), 0x9000);       // in the MF
    ASSERT_EQ(CreateDf("AAAA", 500), 0x9000);
    ASSERT_EQ(CreateEf("0A01", 4), 0x9000);
    ASSERT_EQ(Sw("00A40000023F00"), 0x9000);
    ASSERT_EQ(CreateDf("BBBB", 500), 0x9000);
    ASSERT_EQ(CreateEf("0B01", 4), 0x9000);

    ASSERT_EQ(Sw("00A4000002AAAA"), 0x9000);      // sibling DF through the parent
    EXPECT_EQ(Sw("00A40000020B01"), 0x6A82);      // a sibling's children are not searched
    EXPECT_EQ(Sw("00A40000020A01"), 0x9000);      // own child
    EXPECT_EQ(Sw("00A4000002AAAA"), 0x9000);      // the current DF itself
    EXPECT_EQ(Sw("00A40000020E01"), 0x9000);      // the parent's EF: the MF becomes current
    EXPECT_EQ(Sw("00A40000020A01"), 0x6A82);
    EXPECT_EQ(Sw("00A4000002BBBB"), 0x9000);
    EXPECT_EQ(Sw("00A40000023F00"), 0x9000);
    EXPECT_EQ(Sw("00A40000021234"), 0x6A82);
    EXPECT_EQ(Sw("00A40400023F00"), 0x6A86);

    EXPECT_EQ(CreateEf("0E01", 4), 0x6A89);       // FID taken in this DF
    EXPECT_EQ(CreateEf("3F00", 4), 0x6A89);
    ASSERT_EQ(Sw("00A4000002AAAA"), 0x9000);
    EXPECT_EQ(CreateEf("AAAA", 4), 0x6A89);       // the DF's own FID
    EXPECT_EQ(CreateEf("0E01", 4), 0x9000);       // the same FID in another DF is fine
}

TEST_F(CardFilesTest, BinaryOffsetsAndLengthsAreChecked) {
    BuildMf();
    ASSERT_EQ(CreateEf("0E01", 16), 0x9000);
    EXPECT_EQ(Answer("00D6000E02AABB"), "9000");
    EXPECT_EQ(Answer("00B0000E02"), "AABB9000");
    EXPECT_EQ(Answer("00B0000010"), std::string(28, '0') + "AABB9000");
    EXPECT_EQ(Sw("00D6000E03AABBCC"), 0x6700);   // past the end
    EXPECT_EQ(Sw("00B0000F02"), 0x6700);
    EXPECT_EQ(Sw("00B0001001"), 0x6700);         // offset at the end, one byte asked
    EXPECT_EQ(Sw("00B0001101"), 0x6B00);         // offset beyond the end
    EXPECT_EQ(Sw("00D60011 01 AA"), 0x6B00);
    EXPECT_EQ(Sw("00B00000"), 0x6700);           // no Le
    EXPECT_EQ(Sw("00D60000"), 0x6700);           // no data

    ASSERT_EQ(Sw("80E000040F 0401 0A01 0000000000000000000000"), 0x9000);
    EXPECT_EQ(Sw("00B0000001"), 0x6981);         // a record file is not binary
    ASSERT_EQ(Sw("00A40000023F00"), 0x9000);
    EXPECT_EQ(Sw("00B0000001"), 0x6986);         // no current EF after selecting a DF
}

// Container files addressed by short identifier (P1 = 80 + SFI) without SELECT.
TEST_F(CardFilesTest, ShortIdentifiersAddressFilesOfTheCurrentDf) {
    IssueCard();
    ASSERT_EQ(Sw("00A4000002ADF1"), 0x9000);
    EXPECT_EQ(Answer("00B09A0006"), "1111000000009000");
    EXPECT_EQ(Answer("00B08C000C"), "0000000000000000000000009000");
    EXPECT_EQ(Sw("00B000000C"), 0x9000);              // 000C is now the current EF
    EXPECT_EQ(Answer("00B09A0402"), "00009000");      // offset from P2
    EXPECT_EQ(Sw("00B0000007"), 0x6700);              // and now 001A (6 bytes) is

    EXPECT_EQ(Sw("00D68C000C 112233445566778899AABBCC"), 0x6982);
    ASSERT_EQ(io_.ExternalAuthenticate(0x83, kDefaultCardKey), 0x9000);
    EXPECT_EQ(Sw("00D68C000C 112233445566778899AABBCC"), 0x9000);
    EXPECT_EQ(Answer("00B08C0403"), "5566779000");

    EXPECT_EQ(Sw("00B0BA0001"), 0x6B00);              // not an SFI form of P1
    EXPECT_EQ(Sw("00B0830001"), 0x6A82);              // no file with SFI 03 here
    ASSERT_EQ(Sw("00A40000023F00"), 0x9000);
    EXPECT_EQ(Sw("00B09A0006"), 0x6A82);              // the MF has no 001A
}

TEST_F(CardFilesTest, RecordsAreAddressedByNumber) {
    IssueCard();
    ASSERT_EQ(Sw("00A400000200E2"), 0x9000);
    const CardResponse first = io_.Raw(FromHex("00B2010480"));
    ASSERT_EQ(first.sw, 0x9000);
    EXPECT_EQ(Hex(first.data).substr(0, 20), "ADF10106515820435350");
    EXPECT_EQ(Hex(first.data).substr(20), std::string(2 * 118, 'F'));
    EXPECT_EQ(Sw("00B2020480"), 0x6A83);              // the small card's list has one record
    EXPECT_EQ(Sw("00B2000480"), 0x6A83);
    EXPECT_EQ(Sw("00B2010580"), 0x6A86);
    EXPECT_EQ(Answer("00B2010402"), "ADF1617E");      // Le 2: the rest waits

    const std::string record(256, 'A');
    EXPECT_EQ(Sw("00DC010480" + record), 0x6982);      // needs key 03 of the MF
    ASSERT_EQ(io_.ExternalAuthenticate(0x03, kDefaultCardKey), 0x9000);
    ASSERT_EQ(Sw("00A400000200E2"), 0x9000);
    EXPECT_EQ(Sw("00DC020480" + record), 0x6A83);
    EXPECT_EQ(Sw("00DC01047F" + record.substr(2)), 0x6700);
    EXPECT_EQ(Sw("00DC010480" + record), 0x9000);
    EXPECT_EQ(Answer("00B2010401"), "AA617F");

    ASSERT_EQ(Sw("00A4000002ADF1"), 0x9000);
    ASSERT_EQ(Sw("00A40000020002"), 0x9000);
    EXPECT_EQ(Sw("00B2010480"), 0x6981);              // a transparent file has no records
}

TEST_F(CardFilesTest, StructuralCommandsNeedTheMasterRight) {
    IssueCard();
    EXPECT_EQ(Sw("80E000030D 0E01 0010 000000000000000000"), 0x6982);
    ASSERT_EQ(Sw("00A4000002ADF1"), 0x9000);
    EXPECT_EQ(Sw("80E4000002 0002"), 0x6982);
    EXPECT_EQ(Sw("BFCE0000"), 0x6982);
    // Key 03 of the container is not its master key.
    ASSERT_EQ(io_.ExternalAuthenticate(0x83, kDefaultCardKey), 0x9000);
    EXPECT_EQ(Sw("80E4000002 0002"), 0x6982);
    ASSERT_EQ(io_.ExternalAuthenticate(0x80, kDefaultCardKey), 0x9000);
    EXPECT_EQ(Sw("80E4000002 0002"), 0x9000);
    EXPECT_EQ(Sw("80E4000002 0002"), 0x6A82);
    // The container's master right covers that DF only.
    ASSERT_EQ(Sw("00A40000023F00"), 0x9000);
    EXPECT_EQ(Sw("80E000030D 0E01 0010 000000000000000000"), 0x6982);
    EXPECT_EQ(Sw("BFCE0000"), 0x6985);                // the MF is never cleared
}

}  // namespace
}  // namespace qx::token::testing
