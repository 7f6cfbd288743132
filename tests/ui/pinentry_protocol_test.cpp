// The pinentry back end's side of the Assuan conversation, against small scripted
// stand-ins: the exact commands sent, answers it must cope with, and programs that hang,
// ignore SIGTERM or vanish -- which must never leave a process behind.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/ui/pinentry_ui.h"
#include "pty_harness.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcesses;
using testing::TempDir;

// A pinentry stand-in: logs every command it gets to <script>.log, answers OK, answers
// the n-th GETPIN with the n-th entry of `getpin` (lines), and cancels GETPINs beyond.
std::string FakePinentry(const std::vector<std::vector<std::string>>& getpin,
                         const std::string& confirm = "OK", const std::string& preamble = "") {
    // The script greets first and appends every line it reads to $0.log, which is pinentry.log
    // beside the script Ui writes. The n-th GETPIN prints the lines of getpin[n-1]; later ones
    // print the cancel error.
    std::string s = "#!/bin/sh\n" + preamble + "log=\"$0.log\"\necho 'OK Pleased to meet you'\nn=0\n";
    s += "while IFS= read -r line; do\n  printf '%s\\n' \"$line\" >> \"$log\"\n  case \"$line\" in\n";
    s += "  GETPIN*) n=$((n+1)); case $n in\n";
    for (size_t i = 0; i < getpin.size(); ++i) {
        s += "    " + std::to_string(i + 1) + ") printf '%s\\n'";
        // Each reply line is put in single quotes for the shell, so a line must not itself contain
        // one.
        for (const auto& line : getpin[i]) s += " '" + line + "'";
        s += ";;\n";
    }
    s += "    *) echo 'ERR 83886179 Operation cancelled';;\n    esac;;\n";
    s += "  CONFIRM*) echo '" + confirm + "';;\n";
    // BYE answers OK and ends the script; every other command just gets OK.
    s += "  BYE*) echo OK; exit 0;;\n  *) echo OK;;\n  esac\ndone\n";
    return s;
}

class PinentryProtocolTest : public ::testing::Test {
protected:
    // No child may exist before the test, so the check in TearDown catches only children this test
    // left running or unreaped.
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_TRUE(ChildProcesses().empty());
    }
    void TearDown() override { EXPECT_TRUE(ChildProcesses().empty()) << "child left behind"; }

    // Fixed option values make the logged commands comparable word for word; the hang tests pass a
    // 300 ms read timeout.
    PinentryUi Ui(const std::string& script_body, std::chrono::milliseconds read_timeout = 5s) {
        PinentryUi::Options o;
        o.program = dir_.WriteScript("pinentry", script_body);
        o.ttyname = "/dev/pts/77";
        o.ttytype = "xterm";
        o.lc_ctype = "zh_CN.UTF-8";
        o.pinentry_timeout_seconds = 30;
        o.read_timeout = read_timeout;
        o.wait_fd = -1;
        return PinentryUi(o);
    }
    std::string Log() const { return dir_.Read("pinentry.log"); }

    TempDir dir_;
};

TEST_F(PinentryProtocolTest, OnePinConversation) {
    PinentryUi ui = Ui(FakePinentry({{"D 1234", "OK"}}));
    std::string pin;
    EXPECT_EQ(ui.PromptPin("PIN", "请输入初始化 PIN:", pin), 1);
    EXPECT_EQ(pin, "1234");
    // The order is fixed: terminal options, timeout, title, description, the button labels the
    // back end supplies itself, GETPIN, then BYE.
    EXPECT_EQ(Log(),
              "OPTION ttyname=/dev/pts/77\n"
              "OPTION ttytype=xterm\n"
              "OPTION lc-ctype=zh_CN.UTF-8\n"
              "SETTIMEOUT 30\n"
              "SETTITLE PIN\n"
              "SETDESC 请输入初始化 PIN:\n"
              "SETOK 确定\n"
              "SETCANCEL 取消\n"
              "GETPIN\n"
              "BYE\n");
}

// Two PINs share one conversation: each GETPIN gets its own SETPROMPT and there is a single BYE.
// Only the tail is compared exactly, the start being as in the one-PIN case.
TEST_F(PinentryProtocolTest, TwoPinConversation) {
    PinentryUi ui = Ui(FakePinentry({{"D 1357", "OK"}, {"D 2468", "OK"}}));
    std::string admin, user;
    EXPECT_EQ(ui.PromptTwoPins("PIN", "请输入 PIN:", "管理员PIN", "用户PIN", admin, user), 1);
    EXPECT_EQ(admin, "1357");
    EXPECT_EQ(user, "2468");
    const std::string log = Log();
    const std::string tail = "SETPROMPT 管理员PIN\nGETPIN\nSETPROMPT 用户PIN\nGETPIN\nBYE\n";
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
    EXPECT_NE(log.find("SETDESC 请输入 PIN:\n"), std::string::npos);
}

// The script cancels the second GETPIN; the call returns 0 and the first PIN is not left in admin.
TEST_F(PinentryProtocolTest, SecondPinCancelledGivesZero) {
    PinentryUi ui = Ui(FakePinentry({{"D 1357", "OK"}}));
    std::string admin, user;
    EXPECT_EQ(ui.PromptTwoPins("PIN", "请输入 PIN:", "管理员PIN", "用户PIN", admin, user), 0);
    EXPECT_TRUE(admin.empty());
}

TEST_F(PinentryProtocolTest, MessageTextIsEscapedForTheWire) {
    PinentryUi ui = Ui(FakePinentry({}, "OK"));
    EXPECT_EQ(ui.ShowMessage("PIN验证失败", "验证失败!\r还有2次机会! 100%"), 1);
    const std::string log = Log();
    // The carriage return becomes a line break, sent escaped, as is '%'.
    EXPECT_NE(log.find("SETTITLE PIN验证失败\n"), std::string::npos);
    // The carriage return is sent as %0A and '%' as %25, the escaping used on the Assuan wire.
    EXPECT_NE(log.find("SETDESC 验证失败!%0A还有2次机会! 100%25\n"), std::string::npos) << log;
    EXPECT_NE(log.find("CONFIRM\n"), std::string::npos);
}

// Only OK confirms (1); every error reply and anything unrecognised gives 2.
TEST_F(PinentryProtocolTest, MessageAnswers) {
    for (auto [reply, expected] : {std::pair{"OK", 1}, std::pair{"ERR 83886179 Operation cancelled", 2},
                                   std::pair{"ERR 83886194 Not confirmed", 2},
                                   std::pair{"ERR 83886142 Timeout", 2}, std::pair{"garbage", 2}}) {
        PinentryUi ui = Ui(FakePinentry({}, reply));
        EXPECT_EQ(ui.ShowMessage("c", "t"), expected) << reply;
    }
}

// name becomes the test's name; pin is checked only when result is 1.
struct PinReply {
    const char* name;
    std::vector<std::vector<std::string>> getpin;
    int result;
    std::string pin;
};

class PinentryReplyTest : public PinentryProtocolTest, public ::testing::WithParamInterface<PinReply> {};

TEST_P(PinentryReplyTest, PinFromReply) {
    PinentryUi ui = Ui(FakePinentry(GetParam().getpin));
    std::string pin;
    EXPECT_EQ(ui.PromptPin("PIN", "t", pin), GetParam().result);
    if (GetParam().result == 1) {
        EXPECT_EQ(pin, GetParam().pin);
    }
}

// D lines are percent-decoded and joined, status and comment lines skipped, and OK alone gives an
// empty PIN. A bad escape or an unknown line cancels; a PIN over 16 bytes or holding a NUL is
// refused and asked for again, and a long answer every time ends in 2.
INSTANTIATE_TEST_SUITE_P(
    Replies, PinentryReplyTest,
    ::testing::Values(
        PinReply{"Plain", {{"D 4711", "OK"}}, 1, "4711"},
        PinReply{"EmptyIsNoDataLine", {{"OK"}}, 1, ""},
        PinReply{"StatusAndCommentsSkipped", {{"S PROGRESS x", "# note", "D 12%2534", "OK"}}, 1, "12%34"},
        PinReply{"DataInTwoLines", {{"D 12", "D 34", "OK"}}, 1, "1234"},
        PinReply{"Cancelled", {{"ERR 83886179 Operation cancelled"}}, 2, ""},
        PinReply{"TimedOut", {{"ERR 83886142 Timeout"}}, 2, ""},
        PinReply{"BadEscape", {{"D 12%G4", "OK"}}, 2, ""},
        PinReply{"UnknownLine", {{"HELLO", "OK"}}, 2, ""},
        // 17 bytes: never cut down to 16 (a different PIN); refused and asked again
        PinReply{"TooLongThenFine", {{"D 12345678901234567", "OK"}, {"D 1234567890123456", "OK"}}, 1,
                 "1234567890123456"},
        PinReply{"NulThenFine", {{"D 12%0034", "OK"}, {"D 1234", "OK"}}, 1, "1234"},
        PinReply{"AlwaysTooLong",
                 {{"D 12345678901234567", "OK"}, {"D 12345678901234567", "OK"}, {"D 12345678901234567", "OK"},
                  {"D 12345678901234567", "OK"}, {"D 12345678901234567", "OK"}, {"D 12345678901234567", "OK"}},
                 2, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PinentryProtocolTest, LongPinIsReportedBeforeAskingAgain) {
    PinentryUi ui = Ui(FakePinentry({{"D 12345678901234567", "OK"}, {"D 1234", "OK"}}));
    std::string pin;
    EXPECT_EQ(ui.PromptPin("PIN", "t", pin), 1);
    // SETERROR carrying the length message comes between the refused GETPIN and the next one.
    EXPECT_NE(Log().find("GETPIN\nSETERROR PIN长度错误!\nGETPIN\n"), std::string::npos) << Log();
}

TEST_F(PinentryProtocolTest, BadGreetingCancels) {
    // Any greeting but OK ends the dialog as cancelled; the script then sleeps, so the back end
    // must stop it itself for TearDown to pass.
    PinentryUi ui = Ui("#!/bin/sh\necho 'ERR 1 no'\nexec sleep 30 2>/dev/null\n");
    std::string pin;
    EXPECT_EQ(ui.PromptPin("PIN", "t", pin), 2);
}

TEST_F(PinentryProtocolTest, MissingProgramCancels) {
    PinentryUi::Options o;
    o.program = dir_.path() + "/does-not-exist";
    o.read_timeout = 5s;
    PinentryUi ui(o);
    std::string pin, other;
    EXPECT_EQ(ui.PromptPin("PIN", "t", pin), 2);
    // A program that cannot be started gives each call its cancel value.
    EXPECT_EQ(ui.PromptTwoPins("PIN", "t", "a", "u", pin, other), 0);
    EXPECT_EQ(ui.ShowMessage("c", "t"), 2);
}

// A program that stops reading: our next write meets a closed pipe. That must be an
// error for the dialog, not a SIGPIPE for the application.
TEST_F(PinentryProtocolTest, ClosedInputIsNoSigpipe) {
    // The script closes its stdin, then sleeps, so the back end's first write after the greeting
    // meets a pipe with no reader.
    PinentryUi ui = Ui("#!/bin/sh\nexec 0<&-\necho 'OK hello'\nexec sleep 30 2>/dev/null\n");
    std::string pin;
    EXPECT_EQ(ui.PromptPin("PIN", "t", pin), 2);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

struct HangCase {
    const char* name;
    // Shell lines put before the script body.
    const char* preamble;
};

class PinentryHangTest : public PinentryProtocolTest, public ::testing::WithParamInterface<HangCase> {};

// No answer in time: the program is terminated -- killed if it ignores SIGTERM -- and
// reaped before the dialog returns.
TEST_P(PinentryHangTest, SilentProgramIsKilledAndReaped) {
    std::string body = FakePinentry({}, "OK", GetParam().preamble);
    // GETPIN never answers.
    body.replace(body.find("  GETPIN*)"), 0, "  GETPIN*) exec sleep 30 2>/dev/null;;\n");
    // With a 300 ms read timeout the whole call must finish within 4 s even when SIGTERM is
    // ignored, and no child may remain.
    PinentryUi ui = Ui(body, 300ms);
    const auto start = std::chrono::steady_clock::now();
    std::string pin;
    EXPECT_EQ(ui.PromptPin("PIN", "t", pin), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_TRUE(ChildProcesses().empty());
}

INSTANTIATE_TEST_SUITE_P(Programs, PinentryHangTest,
                         ::testing::Values(HangCase{"Polite", ""}, HangCase{"IgnoresSigterm", "trap '' TERM\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qx
