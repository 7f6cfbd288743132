/*
 * Tests the trace log. The log holds one line per event: "#" for events such as opening a port or
 * resetting a card, ">" for commands and "<" for responses with the status word appended. Command
 * data that carries a PIN or a key is masked. The file must be readable and writable by its owner
 * only, and nothing is written while tracing is off. The TraceTest fixture gives each process its
 * own log path in the test temp directory and removes the file before and after each test.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "session/trace.h"
#include "support/reader_fixture.h"

namespace qx::testing {
namespace {

class TraceTest : public ScriptedReaderTest {
protected:
    void SetUp() override {
        ScriptedReaderTest::SetUp();
        // The process id keeps parallel test processes off one file, and removing the file first
        // means Log() sees only this test's lines.
        path_ = ::testing::TempDir() + "qxtrace-" + std::to_string(::getpid()) + ".log";
        std::remove(path_.c_str());
    }
    void TearDown() override {
        ScriptedReaderTest::TearDown();
        std::remove(path_.c_str());
    }
    // A file that was never created reads back as an empty string, which OffWritesNothing relies
    // on.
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
    // The test sends only two commands; this exchange is started by Send_Command itself after the
    // 6102 answer, and the log shows it as its own line pair.
    reader_->Expect("00C0000002", Hex("0102"), kSwSuccess);
    CSmart_Key key;
    ASSERT_NE(key.Connect_Port(21), 0u);
    uint8_t out[16];
    // len carries the buffer size in and the response length out, so it is reset before each
    // command.
    int16_t len = sizeof out;
    const uint8_t select[7] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0xAD, 0xF1};
    (key.*KeyAccess::Send_Command)(select, 7, out, &len);
    len = sizeof out;
    const uint8_t cmd[7] = {0x80, 0xF2, 0x40, 0x00, 0x02, 0xAA, 0xBB};
    (key.*KeyAccess::Send_Command)(cmd, 7, out, &len);
    key.DisConnect();
    // The reader answers in the order the expectations were queued. The connect's card-info
    // exchange comes first, and each response line ends in its status word, as in 01029000.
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

// Header and Lc stay readable; the data of anything that is a PIN or a key does not.
TEST_F(TraceTest, PinAndKeyDataIsMasked) {
    // The five header bytes stay in hex, and each masked data byte becomes two asterisks.
    // Reference 80 on 0082 is shown in clear, and a command without data is printed whole.
    const std::pair<const char*, const char*> cases[] = {
        {"00 20 00 81 04 31 32 33 34", "0020008104********"},                // VERIFY
        {"80 5E 01 00 02 31 32", "805E010002****"},                            // CHANGE PIN
        {"84 24 00 01 04 A1 A2 A3 A4", "8424000104********"},                 // UNBLOCK
        {"84 D4 01 F1 03 01 02 03", "84D401F103******"},                       // WRITE KEY
        {"80 D4 00 01 02 AA BB", "80D4000102****"},                            // WRITE KEY, plain
        {"00 82 00 01 02 C1 C2", "0082000102****"},                            // user PIN key proof
        {"00 82 00 02 02 C1 C2", "0082000202****"},                            // administrator PIN key
        {"00 82 00 80 02 C1 C2", "0082008002C1C2"},                            // container key: shown
        {"00 20 00 00", "00200000"},                                           // no data
        {"00 A4 00 00 02 3F 00", "00A40000023F00"},
    };
    for (const auto& [apdu, line] : cases) EXPECT_EQ(trace::FormatCommand(Hex(apdu)), line) << apdu;

    // Inside a MaskedScope, even a command absent from the list above has its data masked.
    trace::MaskedScope scope;
    EXPECT_EQ(trace::FormatCommand(Hex("00 D6 00 00 02 AA BB")), "00D6000002****");
}

TEST_F(TraceTest, TraceFileIsTheOwnersOnly) {
    trace::Configure(path_);
    trace::Comment("x");
    // The empty path switches tracing off before the file's mode is read; the mask 0777 keeps only
    // the permission bits, which must be owner read and write.
    trace::Configure("");
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TraceTest, OffWritesNothing) {
    // With tracing off, a connect that would otherwise log leaves the file absent, and Enabled
    // reports false.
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
