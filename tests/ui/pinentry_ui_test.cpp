// The pinentry back end against the real pinentry programs, each on a pseudo-terminal
// of its own, typed into as a user would.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "platform/ui/child_process.h"
#include "platform/ui/pinentry_ui.h"
#include "pty_harness.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcesses;
using testing::Pty;

// Longer than the 10 s read timeout set in MakeUi, so a dialog ended by that timeout is still
// waited for.
constexpr auto kResultWait = 15s;

// How each program is worked from the keyboard.
struct Flavor {
    const char* program;
    const char* cancel_pin;       // leaves a PIN prompt with Cancel
    const char* confirm_ok;       // presses OK in a message box
    const char* confirm_cancel;   // presses Cancel in a message box
    bool buttons_on_pin_prompt;   // draws the OK / Cancel labels with a PIN prompt
};

class PinentryUiTest : public ::testing::TestWithParam<Flavor> {
protected:
    void SetUp() override {
        program_ = FindExecutable(GetParam().program);
        if (program_.empty()) GTEST_SKIP() << GetParam().program << " is not installed";
        ASSERT_TRUE(pty_.ok());
        ASSERT_TRUE(ChildProcesses().empty());
    }
    void TearDown() override {
        EXPECT_TRUE(ChildProcesses().empty()) << "pinentry left running or unreaped";
    }

    // pinentry draws on the slave side of pty_, where the test reads its screen and types as a
    // user.
    PinentryUi MakeUi(int pinentry_timeout = 0) {
        PinentryUi::Options o;
        o.program = program_;
        o.ttyname = pty_.slave_name();
        o.ttytype = "xterm";
        o.lc_ctype = "C.UTF-8";
        o.pinentry_timeout_seconds = pinentry_timeout;
        o.read_timeout = 10s;
        o.wait_fd = -1;
        return PinentryUi(o);
    }

    // The dialog blocks until answered, so it runs on another thread while this one watches the
    // terminal and types. pin_ is written there and may be read only after Get.
    std::future<int> AskPin(PinentryUi& ui) {
        return std::async(std::launch::async,
                          [&ui, this] { return ui.PromptPin("PIN", "请输入初始化 PIN:", pin_); });
    }

    // After kResultWait a failure is recorded, but it still waits, so the future and the ui are
    // not destroyed while the thread uses them.
    static int Get(std::future<int>& f) {
        if (f.wait_for(kResultWait) != std::future_status::ready) {
            ADD_FAILURE() << "dialog did not end";
            f.wait();
        }
        return f.get();
    }

    std::string program_;
    Pty pty_;
    std::string pin_;
};

TEST_P(PinentryUiTest, TypedPinIsReturned) {
    PinentryUi ui = MakeUi();
    auto result = AskPin(ui);
    ASSERT_TRUE(pty_.WaitFor("请输入初始化 PIN:"));
    if (GetParam().buttons_on_pin_prompt) {
        EXPECT_TRUE(pty_.WaitFor("确定"));
        EXPECT_TRUE(pty_.WaitFor("取消"));
    }
    pty_.Type("4711\r");
    EXPECT_EQ(Get(result), 1);
    EXPECT_EQ(pin_, "4711");
    // The typed digits must never be echoed on the terminal.
    EXPECT_EQ(pty_.output().find("4711"), std::string::npos) << "the PIN was shown";
}

TEST_P(PinentryUiTest, EscapedCharactersComeBackAsTyped) {
    PinentryUi ui = MakeUi();
    auto result = AskPin(ui);
    ASSERT_TRUE(pty_.WaitFor("请输入初始化 PIN:"));
    // Characters that matter to the wire escaping come back as typed: the literal "%25" stays
    // three characters, not a decoded '%'.
    pty_.Type("a%25+b c\r");
    EXPECT_EQ(Get(result), 1);
    EXPECT_EQ(pin_, "a%25+b c");
}

TEST_P(PinentryUiTest, CancelGivesTwo) {
    PinentryUi ui = MakeUi();
    auto result = AskPin(ui);
    ASSERT_TRUE(pty_.WaitFor("请输入初始化 PIN:"));
    // Keys differ per program: Ctrl-D for pinentry-tty, two tabs and Enter for pinentry-curses.
    pty_.Type(GetParam().cancel_pin);
    EXPECT_EQ(Get(result), 2);
}

TEST_P(PinentryUiTest, TwoPinsAreTwoPrompts) {
    PinentryUi ui = MakeUi();
    std::string admin, user;
    auto result = std::async(std::launch::async, [&] {
        return ui.PromptTwoPins("PIN", "请输入 PIN:", "管理员PIN", "用户PIN", admin, user);
    });
    ASSERT_TRUE(pty_.WaitFor("请输入 PIN:"));
    ASSERT_TRUE(pty_.WaitFor("管理员PIN"));
    pty_.Type("1357\r");
    ASSERT_TRUE(pty_.WaitFor("用户PIN"));
    pty_.Type("2468\r");
    EXPECT_EQ(Get(result), 1);
    EXPECT_EQ(admin, "1357");
    EXPECT_EQ(user, "2468");
}

TEST_P(PinentryUiTest, LongerPinIsRefusedAndAskedAgain) {
    PinentryUi ui = MakeUi();
    auto result = AskPin(ui);
    ASSERT_TRUE(pty_.WaitFor("请输入初始化 PIN:"));
    // 17 digits are shown an error and asked for again, then 16 are accepted unchanged.
    pty_.Type("12345678901234567\r");
    // Not cut to 16 bytes: the user is told and asked again.
    ASSERT_TRUE(pty_.WaitFor("PIN长度错误!"));
    ASSERT_TRUE(pty_.WaitFor("PIN: "));
    pty_.Type("1234567890123456\r");
    EXPECT_EQ(Get(result), 1);
    EXPECT_EQ(pin_, "1234567890123456");
}

TEST_P(PinentryUiTest, MessageBoxOkAndCancel) {
    // Each round uses a fresh ui on the same terminal: the OK keys must give 1, the cancel keys 2.
    // The \r in the text becomes a line break, so the two halves are awaited separately.
    for (auto [keys, expected] : {std::pair{GetParam().confirm_ok, 1}, std::pair{GetParam().confirm_cancel, 2}}) {
        PinentryUi ui = MakeUi();
        auto result = std::async(std::launch::async, [&ui] {
            return ui.ShowMessage("PIN验证失败", "验证失败!\r还有2次机会!");
        });
        ASSERT_TRUE(pty_.WaitFor("验证失败!"));
        ASSERT_TRUE(pty_.WaitFor("还有2次机会!"));
        pty_.Type(keys);
        EXPECT_EQ(Get(result), expected) << "keys " << ::testing::PrintToString(std::string(keys));
    }
}

TEST_P(PinentryUiTest, UnansweredPromptTimesOut) {
    // pinentry's own 1-second timeout ends the prompt as cancelled long before the 10 s read
    // timeout; 8 s leaves slack.
    PinentryUi ui = MakeUi(/*pinentry_timeout=*/1);
    const auto start = std::chrono::steady_clock::now();
    auto result = AskPin(ui);
    ASSERT_TRUE(pty_.WaitFor("请输入初始化 PIN:"));
    EXPECT_EQ(Get(result), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

// The terminal goes away while pinentry waits for it: the dialog ends at once, without
// waiting for the answer timeout (10 s here), and pinentry is not left behind.
TEST_P(PinentryUiTest, LostTerminalCancels) {
    PinentryUi ui = MakeUi();
    auto result = AskPin(ui);
    ASSERT_TRUE(pty_.WaitFor("请输入初始化 PIN:"));
    const auto start = std::chrono::steady_clock::now();
    pty_.HangUp();
    EXPECT_EQ(Get(result), 2);
    // 4 s is well below the 10 s read timeout, so the dialog must end because of the hang-up, not
    // by waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, PinentryUiTest,
    ::testing::Values(Flavor{"pinentry-tty", "\x04", "o", "c", false},
                      Flavor{"pinentry-curses", "\t\t\r", "\r", "\t\r", true}),
    [](const auto& info) {
        std::string name = info.param.program;
        // The test name is the part after the first '-': "tty" and "curses".
        return name.substr(name.find('-') + 1);
    });

}  // namespace
}  // namespace qx
