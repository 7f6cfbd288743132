// Assuan lines, display text and PIN line editing: the pieces the back ends are built on.
#include <gtest/gtest.h>

#include <string>

#include "platform/ui/assuan.h"
#include "platform/ui/pin_line_editor.h"
#include "platform/ui/ui_text.h"

namespace qx {
namespace {

TEST(AssuanTest, CommandEscapesPercentAndControlCharacters) {
    EXPECT_EQ(AssuanCommand("GETPIN", ""), "GETPIN\n");
    EXPECT_EQ(AssuanCommand("SETOK", "确定"), "SETOK 确定\n");
    // '%' becomes %25, CR %0D, LF %0A and tab %09; non-ASCII bytes pass through unchanged.
    EXPECT_EQ(AssuanCommand("SETDESC", "a%b\r\nc\td"), "SETDESC a%25b%0D%0Ac%09d\n");
}

TEST(AssuanTest, OverlongArgumentIsCutAtACharacterBoundary) {
    std::string text;
    // 400 characters make 1200 bytes, more than one line can carry.
    for (int i = 0; i < 400; ++i) text += "验";  // 3 bytes each
    std::string line = AssuanCommand("SETDESC", text);
    EXPECT_LE(line.size(), kAssuanMaxLine);
    EXPECT_EQ(line.back(), '\n');
    // Once the newline and the 8-byte "SETDESC " are removed, the rest must be whole 3-byte
    // characters.
    EXPECT_EQ((line.size() - 1 - std::string("SETDESC ").size()) % 3, 0u) << "a character was split";

    // An escape is never split either.
    std::string line2 = AssuanCommand("SETDESC", std::string(600, '%'));
    // Each '%' is escaped as the 3 bytes "%25", so the cut has to fall between escapes.
    EXPECT_LE(line2.size(), kAssuanMaxLine);
    EXPECT_EQ((line2.size() - 1 - 8) % 3, 0u);
}

TEST(AssuanTest, ClassifiesServerLines) {
    EXPECT_EQ(ClassifyAssuanLine("OK"), AssuanReply::kOk);
    EXPECT_EQ(ClassifyAssuanLine("OK Pleased to meet you"), AssuanReply::kOk);
    // "OK" counts only as a whole word, alone or followed by text.
    EXPECT_EQ(ClassifyAssuanLine("OKAY"), AssuanReply::kUnknown);
    EXPECT_EQ(ClassifyAssuanLine("ERR 83886179 Operation cancelled"), AssuanReply::kErr);
    EXPECT_EQ(ClassifyAssuanLine("D 1234"), AssuanReply::kData);
    EXPECT_EQ(ClassifyAssuanLine("S BUTTON_INFO close"), AssuanReply::kStatus);
    EXPECT_EQ(ClassifyAssuanLine("# comment"), AssuanReply::kComment);
    EXPECT_EQ(ClassifyAssuanLine("INQUIRE QUALITY x"), AssuanReply::kInquire);
    EXPECT_EQ(ClassifyAssuanLine(""), AssuanReply::kUnknown);
    EXPECT_EQ(AssuanErrorCode("ERR 83886179 Operation cancelled"), kPinentryErrCanceled);
    EXPECT_EQ(AssuanErrorCode("ERR 83886142 Timeout"), kPinentryErrTimeout);
    // An ERR line without a number, or a line that is not ERR, gives code 0.
    EXPECT_EQ(AssuanErrorCode("ERR"), 0u);
    EXPECT_EQ(AssuanErrorCode("OK 5"), 0u);
}

TEST(AssuanTest, DecodesDataAndRejectsBrokenEscapes) {
    SecureBytes out;
    // Lowercase hex is accepted, and '+' stays a plus sign.
    ASSERT_TRUE(AssuanDecodeData("a%25b%0a+", out));
    EXPECT_EQ(std::string(out.data(), out.data() + out.size()), "a%b\n+");
    // An escape cut short, or one with a non-hex digit, fails the whole decode.
    for (const char* bad : {"%", "%2", "%G0", "ab%0"}) {
        SecureBytes o;
        EXPECT_FALSE(AssuanDecodeData(bad, o)) << bad;
    }
}

TEST(DisplayTextTest, CarriageReturnsBecomeLineFeeds) {
    EXPECT_EQ(DisplayText("验证失败!\r还有2次机会!"), "验证失败!\n还有2次机会!");
    // "\r\n" is one break, "\n\r" is two, and a lone trailing "\r" becomes one.
    EXPECT_EQ(DisplayText("a\r\nb\n\rc\r"), "a\nb\n\nc\n");
}

struct Keys {
    const char* name;
    std::string typed;
    PinLineEditor::Event last;
    std::string pin;
    int refused;
};

class PinLineEditorTest : public ::testing::TestWithParam<Keys> {};

TEST_P(PinLineEditorTest, Edits) {
    std::string pin;
    pin.reserve(64);
    // 16 is the limit in bytes, not in characters.
    PinLineEditor editor(pin, 16);
    PinLineEditor::Event e = PinLineEditor::Event::kContinue;
    int refused = 0;
    for (char c : GetParam().typed) {
        e = editor.Feed(static_cast<uint8_t>(c));
        if (e == PinLineEditor::Event::kRefused) ++refused;
        // Feeding stops at accept or cancel, so keys after Ctrl-C never reach the editor.
        if (e == PinLineEditor::Event::kAccept || e == PinLineEditor::Event::kCancel) break;
    }
    EXPECT_EQ(e, GetParam().last);
    EXPECT_EQ(pin, GetParam().pin);
    EXPECT_EQ(refused, GetParam().refused);
}

using E = PinLineEditor::Event;
// Each case gives the keys, the last event, the resulting PIN and how many keys were refused. In
// SeventeenthRefused, 'g' and 'h' are refused, making 2. In RoomAgainAfterBackspace, 'g' is
// refused and then backspace makes room for 'X'. Escape sequences are dropped together with their
// trailing letters. A lead byte with too few continuation bytes is dropped when '2' arrives. In
// MultibyteLastFits, 13 ASCII bytes plus 3 bytes make exactly 16.
INSTANTIATE_TEST_SUITE_P(
    Keys, PinLineEditorTest,
    ::testing::Values(
        Keys{"Plain", "1234\r", E::kAccept, "1234", 0},
        Keys{"LineFeedAccepts", "1234\n", E::kAccept, "1234", 0},
        Keys{"Empty", "\r", E::kAccept, "", 0},
        Keys{"SixteenFit", "0123456789abcdef\r", E::kAccept, "0123456789abcdef", 0},
        Keys{"SeventeenthRefused", "0123456789abcdefgh\r", E::kAccept, "0123456789abcdef", 2},
        Keys{"RoomAgainAfterBackspace", "0123456789abcdefg\x7fX\r", E::kAccept, "0123456789abcdeX", 1},
        Keys{"Backspace", "12x\x7f" "3\r", E::kAccept, "123", 0},
        Keys{"CtrlH", "12x\x08" "3\r", E::kAccept, "123", 0},
        Keys{"BackspaceOnEmpty", "\x7f\x7f" "1\r", E::kAccept, "1", 0},
        Keys{"BackspaceTakesWholeCharacter", "1密\x7f" "2\r", E::kAccept, "12", 0},
        Keys{"CtrlUClears", "999\x15" "42\r", E::kAccept, "42", 0},
        Keys{"ArrowKeysIgnored", "1\x1b[A2\x1bOB3\x1b[3~\r", E::kAccept, "123", 0},
        Keys{"OtherControlsIgnored", "1\t2\x01\r", E::kAccept, "12", 0},
        Keys{"CtrlCCancels", "12\x03" "3\r", E::kCancel, "12", 0},
        Keys{"CtrlDCancels", "12\x04", E::kCancel, "12", 0},
        // 5 x 3 bytes fit; a sixth 3-byte character would make 18 and is refused whole.
        Keys{"MultibyteNotSplit", "密密密密密密\r", E::kAccept, "密密密密密", 1},
        Keys{"MultibyteLastFits", "0123456789abc密\r", E::kAccept, "0123456789abc密", 0},
        Keys{"CutShortCharacterDropped", std::string("1\xE5\xAF") + "2\r", E::kAccept, "12", 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qx
