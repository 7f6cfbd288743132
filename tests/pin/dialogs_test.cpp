// The module's dialogs on a scripted back end: what they show, what they hand back, and
// that nothing reaches the caller's buffers unless the user confirmed.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <qxapp/pin_ui.h>

#include "pin/dialogs.h"
#include "pin/pin_transform.h"
#include "pin/scripted_pin_ui.h"

namespace qx {
namespace {

using testing::ScriptedPinUi;
using Buffer = std::array<uint8_t, 20>;

// Every byte of a fresh buffer starts as this value, so any byte still equal to it afterwards was
// never written by the dialog code.
constexpr uint8_t kSentinel = 0xA5;
// Outside any length a dialog can report here, which runs from 0 to 16, so an unchanged length
// shows it was not written.
constexpr int16_t kLengthSentinel = 77;

// Returns a 20-byte buffer of sentinels; twenty leaves four bytes past the longest accepted
// 16-byte PIN to catch writes beyond it.
Buffer Filled() {
    Buffer b;
    b.fill(kSentinel);
    return b;
}

// Raw bytes of s, with no PIN transform, for comparing with buffers that should hold the text as
// typed.
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Gives each test a fresh scripted back end: ui_->calls records every dialog the module asked for,
// in order, and the queued Then answers are used one per dialog.
class DialogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Close_WaitBox();  // no wait box left over from another test
        ui_ = std::make_shared<ScriptedPinUi>();
        BindPinUi(ui_);
    }
    // Closing first leaves no wait box open for the next test; unbinding drops the module's hold
    // on this test's back end.
    void TearDown() override {
        Close_WaitBox();
        BindPinUi(nullptr);
    }

    std::shared_ptr<ScriptedPinUi> ui_;
};

// The transform sets the high bit of every byte whose value is odd, wherever it sits: 0x01 at
// index 5 becomes 0x81 and 0x7F becomes 0xFF, while 0x00, 0x80 and 0xFE stay. The low bit
// survives, so a second pass finds the same bytes already marked.
TEST(TransformPinTest, SetsHighBitOfOddBytesOnly) {
    std::vector<uint8_t> pin{0x31, 0x32, 0x33, 0x34, 0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF};
    Transform_Pin(pin.data(), static_cast<int32_t>(pin.size()));
    EXPECT_EQ(pin, (std::vector<uint8_t>{0xB1, 0x32, 0xB3, 0x34, 0x00, 0x81, 0xFF, 0x80, 0xFE, 0xFF}));
    auto once = pin;
    Transform_Pin(pin.data(), static_cast<int32_t>(pin.size()));
    EXPECT_EQ(pin, once) << "applying it twice equals applying it once";
}

// A length of zero or less is a no-op and a null pointer is tolerated; a length of 1 touches only
// the first byte, so the odd 0x33 after it stays as it was.
TEST(TransformPinTest, LengthBelowOneChangesNothing) {
    std::vector<uint8_t> pin{0x31, 0x33};
    Transform_Pin(pin.data(), 0);
    Transform_Pin(pin.data(), -5);
    EXPECT_EQ(pin, (std::vector<uint8_t>{0x31, 0x33}));
    Transform_Pin(nullptr, 4);  // must not crash
    Transform_Pin(pin.data(), 1);
    EXPECT_EQ(pin, (std::vector<uint8_t>{0xB1, 0x33})) << "only the given length";
}

// One confirmed PIN prompt yields exactly one "pin" call, carrying the title and prompt text the
// module passes to the back end.
TEST_F(DialogsTest, AskPinShowsTheOnePinDialog) {
    ui_->ThenPin("1234");
    Buffer out = Filled();
    int16_t len = kLengthSentinel;
    ASSERT_EQ(Ask_Pin(out.data(), &len), 1);
    ASSERT_EQ(ui_->calls.size(), 1u);
    EXPECT_EQ(ui_->calls[0].kind, "pin");
    EXPECT_EQ(ui_->calls[0].title, "PIN");
    EXPECT_EQ(ui_->calls[0].text, "请输入初始化 PIN:");
}

// One accepted entry: the text the scripted user types and the bytes expected in the caller's
// buffer after the transform.
struct TypedPin {
    const char* name;
    std::string typed;
    std::vector<uint8_t> expected;
};

class AskPinOkTest : public DialogsTest, public ::testing::WithParamInterface<TypedPin> {};

// Returns 1, sets the length to the byte count and writes exactly that many transformed bytes;
// every byte from that length to the end of the 20-byte buffer must still be the sentinel.
TEST_P(AskPinOkTest, CopiesTransformsAndSetsLengthWritingNothingElse) {
    const TypedPin& p = GetParam();
    ui_->ThenPin(p.typed);
    Buffer out = Filled();
    int16_t len = kLengthSentinel;
    ASSERT_EQ(Ask_Pin(out.data(), &len), 1);
    ASSERT_EQ(len, static_cast<int16_t>(p.expected.size()));
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + len), p.expected);
    for (size_t i = p.expected.size(); i < out.size(); ++i)
        EXPECT_EQ(out[i], kSentinel) << "byte " << i << " written past the PIN";
}

// "1234" gives B1 32 B3 34 because 0x31 and 0x33 are odd. An empty confirmed entry gives length 0,
// and sixteen letters is the largest length accepted. The three UTF-8 bytes E5 AF 86 pass
// unchanged, because the two odd ones already have the high bit set.
INSTANTIATE_TEST_SUITE_P(
    Pins, AskPinOkTest,
    ::testing::Values(TypedPin{"Digits", "1234", {0xB1, 0x32, 0xB3, 0x34}},
                      TypedPin{"Empty", "", {}},  // an empty PIN confirmed with OK
                      TypedPin{"Sixteen", "abcdefghijklmnop",
                               {0xE1, 0x62, 0xE3, 0x64, 0xE5, 0x66, 0xE7, 0x68, 0xE9, 0x6A, 0xEB, 0x6C,
                                0xED, 0x6E, 0xEF, 0x70}},  // the most there is room for
                      TypedPin{"Utf8", "密", {0xE5, 0xAF, 0x86}}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever stopped the dialog, and whatever the back end left in its strings, the
// caller's buffer and length stay as they were.
struct Refusal {
    const char* name;
    ScriptedPinUi::Response response;
};

// Uses the case name as the test suffix, shared by both refusal suites.
std::string RefusalName(const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; }

class AskPinRefusedTest : public DialogsTest, public ::testing::WithParamInterface<Refusal> {};

// Every refusal returns 2 and leaves the buffer and the length exactly as they were.
TEST_P(AskPinRefusedTest, ReturnsCancelAndLeavesOutputsUntouched) {
    ui_->Then(GetParam().response);
    Buffer out = Filled();
    int16_t len = kLengthSentinel;
    EXPECT_EQ(Ask_Pin(out.data(), &len), 2);
    EXPECT_EQ(out, Filled());
    EXPECT_EQ(len, kLengthSentinel);
}

// Result 2 after typing, result 0, result -1 and a throwing back end all count as cancels. A
// result of 1 is still refused when the entry has 17 bytes, one more than the 16 accepted, or
// holds a NUL byte.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, AskPinRefusedTest,
    ::testing::Values(Refusal{"CancelAfterTyping", {2, "9999", {}, false}},
                      Refusal{"NotCreated", {0, {}, {}, false}},
                      Refusal{"Failed", {-1, {}, {}, false}},
                      Refusal{"BackEndThrew", {0, {}, {}, true}},
                      Refusal{"SeventeenBytes", {1, "12345678901234567", {}, false}},
                      Refusal{"EmbeddedNul", {1, std::string("12\0" "4", 4), {}, false}}),
    RefusalName);

// A null buffer or a null length returns 2 before any dialog is shown, so both queued PINs stay
// unused.
TEST_F(DialogsTest, AskPinWithNullArgumentsShowsNothing) {
    int16_t len = 0;
    Buffer out = Filled();
    ui_->ThenPin("1234").ThenPin("1234");
    EXPECT_EQ(Ask_Pin(nullptr, &len), 2);
    EXPECT_EQ(Ask_Pin(out.data(), nullptr), 2);
    EXPECT_TRUE(ui_->calls.empty());
}

// The admin PIN "1357" becomes B1 B3 B5 B7 because each of its bytes is odd. The user PIN "2468"
// has only even bytes, which the transform leaves as typed. Byte 4 of each buffer stays the
// sentinel.
TEST_F(DialogsTest, AskTwoPinsShowsTheTwoPinDialog) {
    ui_->ThenPins("1357", "2468");
    Buffer admin = Filled(), user = Filled();
    int16_t admin_len = kLengthSentinel, user_len = kLengthSentinel;
    ASSERT_EQ(Ask_TwoPins(admin.data(), &admin_len, user.data(), &user_len), 1);
    ASSERT_EQ(ui_->calls.size(), 1u);
    EXPECT_EQ(ui_->calls[0].kind, "two_pins");
    EXPECT_EQ(ui_->calls[0].title, "PIN");
    EXPECT_EQ(ui_->calls[0].text, "请输入 PIN:");
    EXPECT_EQ(ui_->calls[0].admin_label, "管理员PIN");
    EXPECT_EQ(ui_->calls[0].user_label, "用户PIN");

    ASSERT_EQ(admin_len, 4);
    ASSERT_EQ(user_len, 4);
    EXPECT_EQ(std::vector<uint8_t>(admin.begin(), admin.begin() + 4),
              (std::vector<uint8_t>{0xB1, 0xB3, 0xB5, 0xB7}));
    EXPECT_EQ(std::vector<uint8_t>(user.begin(), user.begin() + 4), Bytes("2468"));
    EXPECT_EQ(admin[4], kSentinel);
    EXPECT_EQ(user[4], kSentinel);
}

// Both ends of the accepted range in one dialog: a 16-byte admin PIN, and an empty user PIN whose
// buffer stays wholly untouched with a length of 0.
TEST_F(DialogsTest, AskTwoPinsTakesSixteenAndEmpty) {
    ui_->ThenPins("0000000000000000", "");
    Buffer admin = Filled(), user = Filled();
    int16_t admin_len = kLengthSentinel, user_len = kLengthSentinel;
    ASSERT_EQ(Ask_TwoPins(admin.data(), &admin_len, user.data(), &user_len), 1);
    EXPECT_EQ(admin_len, 16);
    EXPECT_EQ(user_len, 0);
    EXPECT_EQ(user, Filled());
}

class AskTwoPinsRefusedTest : public DialogsTest, public ::testing::WithParamInterface<Refusal> {};

// The two-PIN dialog reports refusal as 0, not 2, and then neither buffer nor either length may
// change, even when one of the two entries was valid.
TEST_P(AskTwoPinsRefusedTest, ReturnsZeroAndLeavesEveryOutputUntouched) {
    ui_->Then(GetParam().response);
    Buffer admin = Filled(), user = Filled();
    int16_t admin_len = kLengthSentinel, user_len = kLengthSentinel;
    EXPECT_EQ(Ask_TwoPins(admin.data(), &admin_len, user.data(), &user_len), 0);
    EXPECT_EQ(admin, Filled());
    EXPECT_EQ(user, Filled());
    EXPECT_EQ(admin_len, kLengthSentinel);
    EXPECT_EQ(user_len, kLengthSentinel);
}

// Only a result of 1 confirms here, so 2 is refused like 0; a 17-byte entry in either field
// refuses both.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, AskTwoPinsRefusedTest,
    ::testing::Values(Refusal{"CancelOrClose", {0, "1111", "2222", false}},
                      Refusal{"TwoIsNotOk", {2, "1111", "2222", false}},
                      Refusal{"Failed", {-1, {}, {}, false}},
                      Refusal{"BackEndThrew", {0, {}, {}, true}},
                      Refusal{"UserPinTooLong", {1, "1111", "22222222222222222", false}},
                      Refusal{"AdminPinTooLong", {1, "11111111111111111", "2222", false}}),
    RefusalName);

// A null admin buffer or a null user length returns 0 without showing the dialog, and the valid
// user buffer passed alongside stays untouched.
TEST_F(DialogsTest, AskTwoPinsWithNullArgumentsShowsNothing) {
    Buffer a = Filled(), u = Filled();
    int16_t al = 0, ul = 0;
    EXPECT_EQ(Ask_TwoPins(nullptr, &al, u.data(), &ul), 0);
    EXPECT_EQ(Ask_TwoPins(a.data(), &al, u.data(), nullptr), 0);
    EXPECT_TRUE(ui_->calls.empty());
    EXPECT_EQ(u, Filled());
}

// The back end's 1 and 2 come back as they are; 0 and a thrown exception both come back as 2, so a
// caller sees a failed box as a cancel.
TEST_F(DialogsTest, MessageBoxPassesTextsAndTreatsFailureAsCancel) {
    ui_->ThenResult(1).ThenResult(2).ThenResult(0).ThenThrow();
    const std::string text = "验证失败!\r还有2次机会!";
    EXPECT_EQ(Show_MessageBox("PIN验证失败", text), 1);
    EXPECT_EQ(Show_MessageBox("PIN验证失败", text), 2);
    EXPECT_EQ(Show_MessageBox("PIN验证失败", text), 2);
    EXPECT_EQ(Show_MessageBox("PIN验证失败", text), 2);
    ASSERT_EQ(ui_->calls.size(), 4u);
    EXPECT_EQ(ui_->calls[0].kind, "message");
    EXPECT_EQ(ui_->calls[0].title, "PIN验证失败");
    EXPECT_EQ(ui_->calls[0].text, text) << "the carriage return reaches the back end unchanged";
}

// A second show while a box is open, and a second close after it closed, never reach the back end,
// so only one "wait" and one "close_wait" are recorded.
TEST_F(DialogsTest, WaitBoxShowsTextAndClosesOnce) {
    Show_WaitBox();
    Show_WaitBox();  // one wait box at a time
    Close_WaitBox();
    Close_WaitBox();  // nothing left to close
    ASSERT_EQ(ui_->calls.size(), 2u);
    EXPECT_EQ(ui_->calls[0].kind, "wait");
    EXPECT_EQ(ui_->calls[0].text, "正在申请密钥对，请等待.........");
    EXPECT_EQ(ui_->calls[1].kind, "close_wait");
}

TEST_F(DialogsTest, CloseWaitBoxWithoutShowDoesNothing) {
    Close_WaitBox();
    EXPECT_TRUE(ui_->calls.empty());
}

// The close goes to the back end that showed the box, even after another back end has been bound
// in its place.
TEST_F(DialogsTest, WaitBoxClosesOnTheBackEndThatShowedIt) {
    Show_WaitBox();
    auto other = std::make_shared<ScriptedPinUi>();
    BindPinUi(other);
    Close_WaitBox();
    ASSERT_EQ(ui_->calls.size(), 2u);
    EXPECT_EQ(ui_->calls[1].kind, "close_wait");
    EXPECT_TRUE(other->calls.empty());
}

TEST_F(DialogsTest, UnbindingReturnsToTheConfiguredDefault) {
    // The test runner sets QXAPP_PIN_UI=none; make sure of it here too.
    const char* old = std::getenv("QXAPP_PIN_UI");
    std::string saved = old ? old : "";
    // With "none" as the default, unbinding leaves the module with no scripted back end, so
    // Ask_Pin returns 2 and the queued PIN in ui_ is never asked for.
    setenv("QXAPP_PIN_UI", "none", 1);
    BindPinUi(nullptr);
    ui_->ThenPin("1234");
    Buffer out = Filled();
    int16_t len = kLengthSentinel;
    EXPECT_EQ(Ask_Pin(out.data(), &len), 2);
    EXPECT_TRUE(ui_->calls.empty());
    EXPECT_EQ(out, Filled());
    // Restores the variable as found, or removes it if it was unset, so later tests see the
    // runner's setting.
    if (old) setenv("QXAPP_PIN_UI", saved.c_str(), 1); else unsetenv("QXAPP_PIN_UI");
}

}  // namespace
}  // namespace qx
