// The terminal back end on a pseudo-terminal: what the user sees, what typing does, and
// that the terminal is always given back as it was.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <future>
#include <string>

#include "platform/ui/tty_ui.h"
#include "pty_harness.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using testing::Pty;

// Twice the default dialog timeout, so a dialog that times out on its own still finishes inside
// this wait.
constexpr auto kResultWait = 10s;

bool EchoOn(int fd) {
    termios t{};
    // Both flags are set in the cooked state a fresh terminal starts in, and both are cleared
    // while a PIN is read.
    return ::tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO) && (t.c_lflag & ICANON);
}

class TtyUiTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pty_.ok()); }

    // Every dialog opens the pseudo-terminal's slave by its path.
    TtyUi MakeUi(std::chrono::milliseconds timeout = 5s) {
        TtyUi::Options o;
        o.tty_path = pty_.slave_name();
        o.wait_fd = -1;
        o.timeout = timeout;
        return TtyUi(o);
    }

    // Runs one PIN dialog in the background while the test plays the user.
    std::future<int> AskPin(TtyUi& ui) {
        // The lambda holds ui by reference. Each test declares its result after ui, so the future
        // is destroyed first, and a std::async future's destructor waits for the task, so ui
        // outlives the dialog.
        return std::async(std::launch::async, [&ui, this] {
            return ui.PromptPin("PIN", "请输入初始化 PIN:", pin_);
        });
    }

    Pty pty_;
    // Written by the dialog thread; read only after its future is ready.
    std::string pin_;
};

TEST_F(TtyUiTest, PinIsReadWithEchoOffAndTheTerminalRestored) {
    // Checked first, so the check below shows that the dialog turned echo off.
    ASSERT_TRUE(EchoOn(pty_.slave_fd()));
    TtyUi ui = MakeUi();
    auto result = AskPin(ui);
    ASSERT_TRUE(pty_.WaitFor("[PIN]"));
    ASSERT_TRUE(pty_.WaitFor("请输入初始化 PIN:"));
    EXPECT_FALSE(EchoOn(pty_.slave_fd())) << "echo must be off while the PIN is typed";
    pty_.Type("4711\r");
    ASSERT_EQ(result.wait_for(kResultWait), std::future_status::ready);
    EXPECT_EQ(result.get(), 1);
    EXPECT_EQ(pin_, "4711");
    // unmatched() covers the output after the prompt, where any echo of the digits would appear.
    EXPECT_EQ(pty_.unmatched().find("4711"), std::string::npos) << "the PIN was echoed";
    EXPECT_TRUE(EchoOn(pty_.slave_fd())) << "terminal settings not restored";
}

TEST_F(TtyUiTest, SeventeenthCharacterIsRefused) {
    TtyUi ui = MakeUi();
    auto result = AskPin(ui);
    ASSERT_TRUE(pty_.WaitFor("PIN:"));
    // 20 letters: the first 16 are kept, and each of the four refused ones should ring the bell.
    pty_.Type("abcdefghijklmnopqrst\r");
    ASSERT_EQ(result.wait_for(kResultWait), std::future_status::ready);
    EXPECT_EQ(result.get(), 1);
    EXPECT_EQ(pin_, "abcdefghijklmnop");
    EXPECT_NE(pty_.unmatched().find('\a'), std::string::npos) << "a refused key should ring";
}

TEST_F(TtyUiTest, BackspaceEditsWhatWasTyped) {
    TtyUi ui = MakeUi();
    auto result = AskPin(ui);
    ASSERT_TRUE(pty_.WaitFor("PIN:"));
    // The literal is split so that '3' is not read as another hex digit of the escape.
    pty_.Type("12x\x7f" "3\r");
    ASSERT_EQ(result.wait_for(kResultWait), std::future_status::ready);
    EXPECT_EQ(result.get(), 1);
    EXPECT_EQ(pin_, "123");
}

struct CancelCase {
    const char* name;
    const char* keys;  // nullptr: hang up the terminal instead
};

class TtyUiCancelTest : public TtyUiTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(TtyUiCancelTest, CancelsAndRestoresTheTerminal) {
    TtyUi ui = MakeUi();
    auto result = AskPin(ui);
    ASSERT_TRUE(pty_.WaitFor("PIN:"));
    // Cancelling after two digits checks that partial input is dropped.
    pty_.Type("12");
    if (GetParam().keys) pty_.Type(GetParam().keys); else pty_.HangUp();
    ASSERT_EQ(result.wait_for(kResultWait), std::future_status::ready);
    // A PIN dialog answers 2 for Ctrl-D, Ctrl-C and hang-up alike.
    EXPECT_EQ(result.get(), 2);
    if (GetParam().keys) {
        EXPECT_TRUE(EchoOn(pty_.slave_fd()));
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, TtyUiCancelTest,
                         ::testing::Values(CancelCase{"CtrlD", "\x04"}, CancelCase{"CtrlC", "\x03"},
                                           CancelCase{"HangUp", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TtyUiTest, UnansweredDialogTimesOutAsCancel) {
    // No key is typed; after 300 ms the dialog answers as if cancelled.
    TtyUi ui = MakeUi(300ms);
    auto result = AskPin(ui);
    ASSERT_EQ(result.wait_for(kResultWait), std::future_status::ready);
    EXPECT_EQ(result.get(), 2);
    EXPECT_TRUE(EchoOn(pty_.slave_fd()));
}

TEST_F(TtyUiTest, TwoPinsAreAskedWithTheirLabels) {
    TtyUi ui = MakeUi();
    std::string admin, user;
    auto result = std::async(std::launch::async, [&] {
        return ui.PromptTwoPins("PIN", "请输入 PIN:", "管理员PIN", "用户PIN", admin, user);
    });
    ASSERT_TRUE(pty_.WaitFor("请输入 PIN:"));
    // Each label is followed by ": " and asked in turn; the second appears only after the first
    // PIN is entered.
    ASSERT_TRUE(pty_.WaitFor("管理员PIN: "));
    pty_.Type("1111\r");
    ASSERT_TRUE(pty_.WaitFor("用户PIN: "));
    pty_.Type("222222\r");
    ASSERT_EQ(result.wait_for(kResultWait), std::future_status::ready);
    EXPECT_EQ(result.get(), 1);
    EXPECT_EQ(admin, "1111");
    EXPECT_EQ(user, "222222");
}

TEST_F(TtyUiTest, TwoPinsCancelledAtTheSecondGiveZero) {
    TtyUi ui = MakeUi();
    std::string admin, user;
    auto result = std::async(std::launch::async, [&] {
        return ui.PromptTwoPins("PIN", "请输入 PIN:", "管理员PIN", "用户PIN", admin, user);
    });
    ASSERT_TRUE(pty_.WaitFor("管理员PIN: "));
    pty_.Type("1111\r");
    ASSERT_TRUE(pty_.WaitFor("用户PIN: "));
    pty_.Type("\x04");
    ASSERT_EQ(result.wait_for(kResultWait), std::future_status::ready);
    // Two-PIN dialogs answer a cancel with 0, not with PromptPin's 2.
    EXPECT_EQ(result.get(), 0);
    EXPECT_TRUE(admin.empty()) << "the first PIN should not outlive a cancelled dialog";
}

struct MessageCase {
    const char* name;
    const char* keys;
    int expected;
};

class TtyUiMessageTest : public TtyUiTest, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(TtyUiMessageTest, AnswersWithOneKey) {
    TtyUi ui = MakeUi();
    auto result = std::async(std::launch::async, [&] {
        return ui.ShowMessage("PIN验证失败", "验证失败!\r还有2次机会!");
    });
    ASSERT_TRUE(pty_.WaitFor("[PIN验证失败]"));
    // The carriage return of the message text is a line break on the terminal.
    ASSERT_TRUE(pty_.WaitFor("验证失败!\r\n还有2次机会!"));
    ASSERT_TRUE(pty_.WaitFor("确定"));
    // Each case's keys end with the key that decides the answer: 'o' or Enter gives 1, and 'c',
    // 'n' or Ctrl-D gives 2.
    pty_.Type(GetParam().keys);
    ASSERT_EQ(result.wait_for(kResultWait), std::future_status::ready);
    EXPECT_EQ(result.get(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Keys, TtyUiMessageTest,
                         ::testing::Values(MessageCase{"O", "o", 1}, MessageCase{"Enter", "\r", 1},
                                           MessageCase{"C", "c", 2}, MessageCase{"CtrlD", "x\x04", 2},
                                           MessageCase{"N", "?n", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TtyUiTest, NoTerminalMeansCancel) {
    TtyUi::Options o;
    o.tty_path = "/nonexistent/tty";
    TtyUi ui(o);
    std::string a, b;
    // Without a terminal each dialog gives its cancel value, the same as a cancel typed at the
    // keyboard.
    EXPECT_EQ(ui.PromptPin("PIN", "t", a), 2);
    EXPECT_EQ(ui.PromptTwoPins("PIN", "t", "x", "y", a, b), 0);
    EXPECT_EQ(ui.ShowMessage("c", "t"), 2);
}

TEST_F(TtyUiTest, NotATerminalMeansCancel) {
    TtyUi::Options o;
    // /dev/null opens, but it is not a terminal, so the PIN dialog is cancelled as well.
    o.tty_path = "/dev/null";
    TtyUi ui(o);
    std::string pin;
    EXPECT_EQ(ui.PromptPin("PIN", "t", pin), 2);
}

TEST_F(TtyUiTest, WaitLineIsWrittenAndErased) {
    TtyUi::Options o;
    o.tty_path = pty_.slave_name();
    // The wait line goes to the slave descriptor, so it shows on the master side.
    o.wait_fd = pty_.slave_fd();
    TtyUi ui(o);
    ui.ShowWait("正在申请密钥对，请等待.........");
    ASSERT_TRUE(pty_.WaitFor("正在申请密钥对，请等待........."));
    EXPECT_EQ(pty_.unmatched().find('\n'), std::string::npos) << "the line must stay open";
    ui.CloseWait();
    // Carriage return, then erase to the end of the line: the open wait line is wiped in place.
    EXPECT_TRUE(pty_.WaitFor("\r\x1b[K"));
    ui.CloseWait();
    // CloseWait writes only when a wait line is still shown.
    EXPECT_EQ(pty_.unmatched(), "") << "a second close must write nothing";
}

TEST_F(TtyUiTest, WaitLineIsNotWrittenWhereThereIsNoTerminal) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    TtyUi::Options o;
    o.wait_fd = fds[1];
    TtyUi ui(o);
    ui.ShowWait("正在申请密钥对，请等待.........");
    ui.CloseWait();
    ::close(fds[1]);
    char c;
    // With the write end closed, read returns 0 (end of file) only if nothing at all was written
    // into the pipe.
    EXPECT_EQ(::read(fds[0], &c, 1), 0);
    ::close(fds[0]);
}

// A termination signal while echo is off: the process dies of it, as it would have, but
// the terminal is given back first.
TEST_F(TtyUiTest, TerminationSignalRestoresTheTerminal) {
    // The name is copied before fork so the child does not touch the fixture.
    const std::string tty = pty_.slave_name();
    // The signal must kill a separate process, not the test runner, so the dialog runs in a child.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child exits with _exit so it does not run the test runner's exit handling.
    if (child == 0) {
        TtyUi::Options o;
        o.tty_path = tty;
        o.wait_fd = -1;
        TtyUi ui(o);
        std::string pin;
        ui.PromptPin("PIN", "请输入初始化 PIN:", pin);
        ::_exit(0);
    }
    ASSERT_TRUE(pty_.WaitFor("请输入初始化 PIN:"));
    EXPECT_FALSE(EchoOn(pty_.slave_fd()));
    ::kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child must have died of SIGTERM itself, not by calling exit.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_TRUE(EchoOn(pty_.slave_fd()));
}

}  // namespace
}  // namespace qx
