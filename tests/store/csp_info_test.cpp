// The CSP information file at the APDU level: 12 bytes read and written through short
// identifier 0C, and the lengths refused before anything is sent.
#include <gtest/gtest.h>

#include <memory>

#include "store/cert_card.h"
#include "support/reader_fixture.h"

namespace qx::testing {
namespace {

class CspInfoTest : public ScriptedReaderTest {
protected:
    void SetUp() override {
        ScriptedReaderTest::SetUp();
        ConnectCard(key_);
        card_ = std::make_shared<CertCard>();
        // The file starts with twelve distinct bytes, so after a partial update the bytes that
        // kept their old value show how far the write reached.
        card_->csp = Hex("A0A1A2A3A4A5A6A7A8A9AAAB");
        reader_->Otherwise([card = card_](ByteView c) { return (*card)(c); });
    }
    CSmart_Key key_;
    std::shared_ptr<CertCard> card_;
};

TEST_F(CspInfoTest, UpdateWritesFromOffsetZeroAndLeavesTheRest) {
    const Bytes data = Hex("0102030405");
    ASSERT_EQ(key_.Update_CSPinfoFile(data.data(), 5), kSwSuccess);
    // P1 8C of UPDATE BINARY is the short identifier 0C with bit 8 set, and P2 00 is offset zero;
    // it follows the commands that Proof("83") stands for.
    std::vector<std::string> expected = Proof("83");
    expected.push_back("00D68C00050102030405");
    EXPECT_EQ(reader_->command_hex(), expected);

    reader_->ClearCalls();
    Bytes out(12);
    uint32_t length = 0;
    ASSERT_EQ(key_.Read_CSPinfoFile(out.data(), &length), kSwSuccess);
    EXPECT_EQ(reader_->command_hex(), (std::vector<std::string>{"00B08C000C"}));
    EXPECT_EQ(length, 12u);
    // Five written bytes replace 01..05 and the remaining seven, A5 to AB, are the card's
    // originals.
    EXPECT_EQ(ToHex(out), "0102030405A5A6A7A8A9AAAB");
}

TEST_F(CspInfoTest, FailedReadLeavesTheBufferAndReportsNothing) {
    // A refused read reports the card's 6A82 as kSwFileNotFound and resets the length from 12 to
    // 0.
    card_->refuse["00B08C"] = 0x6A82;
    Bytes out(12, 0xEE);
    uint32_t length = 12;
    EXPECT_EQ(key_.Read_CSPinfoFile(out.data(), &length), kSwFileNotFound);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(out, Bytes(12, 0xEE));
}

TEST_F(CspInfoTest, LengthsOutsideTheFileAreRefusedBeforeSending) {
    const Bytes data(300, 0x11);
    // Zero and anything past the file's 12 bytes are refused locally.
    for (uint32_t n : {0u, 13u, 255u, 256u, 300u}) EXPECT_EQ(key_.Update_CSPinfoFile(data.data(), n), kStRefused) << n;
    EXPECT_EQ(key_.Update_CSPinfoFile(nullptr, 4), kStRefused);
    EXPECT_TRUE(reader_->command_hex().empty());
    // Exactly 12 bytes, the whole file, is accepted.
    ASSERT_EQ(key_.Update_CSPinfoFile(data.data(), 12), kSwSuccess);
    EXPECT_EQ(card_->csp, Bytes(12, 0x11));
}

}  // namespace
}  // namespace qx::testing
