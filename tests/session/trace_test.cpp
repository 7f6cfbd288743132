#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "session/trace.h"
#include "support/reader_fixture.h"

namespace qx::testing {
namespace {

class TraceTest : public ScriptedReaderTest {
protected:
    void SetUp() override {
        ScriptedReaderTest::SetUp();
        path_ = ::testing::TempDir() + "qxtrace-" + std::to_string(::getpid()) + ".log";
        std::remove(path_.c_str());
    }
    void TearDown() override {
        ScriptedReaderTest::TearDown();
        std::remove(path_.c_str());
    }
    std::string Log() const {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string path_;
};

TEST_F(TraceTest, WritesCommandsResponsesAndEventsInTheDocumentedFormat) {
    trace::Configure(path_);
    reader_->AcceptPort(21);
    reader_->SetAtr(Hex("3B 02 14 50"));
    reader_->Expect("BFC800000F", CardInfo(0x86, 0x01, 'I', 0x1234));
    reader_->Expect("00A4000002ADF1", 0x6A82);
    reader_->Expect("80F2400002AABB", 0x6102);
    reader_->Expect("00C0000002", Hex("0102"), kSwSuccess);
    CSmart_Key key;
    ASSERT_NE(key.Connect_Port(21), 0u);
    uint8_t out[16];
    int16_t len = sizeof out;
    const uint8_t select[7] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0xAD, 0xF1};
    (key.*KeyAccess::Send_Command)(select, 7, out, &len);
    len = sizeof out;
    const uint8_t cmd[7] = {0x80, 0xF2, 0x40, 0x00, 0x02, 0xAA, 0xBB};
    (key.*KeyAccess::Send_Command)(cmd, 7, out, &len);
    key.DisConnect();
    EXPECT_EQ(Log(),
              "# open port 21\n"
              "# reset card, ATR 3B021450\n"
              "> BFC800000F\n"
              "< 8601004901020304050607080912349000\n"
              "> 00A4000002ADF1\n"
              "< 6A82\n"
              "> 80F2400002AABB\n"
              "< 6102\n"
              "> 00C0000002\n"
              "< 01029000\n"
              "# close port 21\n");
}

TEST_F(TraceTest, PinDataIsMasked) {
    EXPECT_EQ(trace::FormatCommand(Hex("00 20 00 81 04 31 32 33 34")), "0020008104********");
    EXPECT_EQ(trace::FormatCommand(Hex("80 5E 01 00 02 31 32")), "805E010002****");
    EXPECT_EQ(trace::FormatCommand(Hex("00 20 00 00")), "00200000");
    EXPECT_EQ(trace::FormatCommand(Hex("00 A4 00 00 02 3F 00")), "00A40000023F00");
}

TEST_F(TraceTest, OffWritesNothing) {
    trace::Configure("");
    reader_->AcceptPort(21);
    reader_->Expect("BFC800000F", CardInfo(0x86, 0x01, 'I'));
    CSmart_Key key;
    key.Connect_Port(21);
    EXPECT_FALSE(trace::Enabled());
    EXPECT_EQ(Log(), "");
}

}  // namespace
}  // namespace qx::testing
