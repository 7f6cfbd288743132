// Hexadecimal text, integers, byte masks and random bytes.

#include <gtest/gtest.h>

#include <string>

#include "maths_test_util.h"
#include "platform/maths/maths.h"

namespace qx {
namespace {

using test::Bytes;
using test::Hex;

// --- MathHexToBytes --------------------------------------------------------------------

TEST(HexToBytes, DecodesEitherCase) {
    // The 0xEE fill marks every byte the decoder did not write, so the expected value ends with
    // four untouched bytes.
    Bytes out(8, 0xEE);
    // Mixed-case "00fFa5C3" has eight digits, so the call returns the byte count 4 and writes only
    // out[0..3].
    EXPECT_EQ(MathHexToBytes("00fFa5C3", out.data()), 4);
    EXPECT_EQ(out, Hex("00FFA5C3 EEEEEEEE"));
}

// Empty text is valid here and decodes to zero bytes, unlike MathHexToInt, which refuses it.
TEST(HexToBytes, EmptyTextIsZeroBytes) {
    uint8_t out = 0xEE;
    EXPECT_EQ(MathHexToBytes("", &out), 0);
    EXPECT_EQ(out, 0xEE);
}

// Each parameter is a text MathHexToBytes must refuse: an odd digit count, a prefix, a space, a
// sign or a non-hex character.
class HexToBytesRefusalTest : public ::testing::TestWithParam<const char*> {};

TEST_P(HexToBytesRefusalTest, RefusesWithoutWriting) {
    Bytes out(8, 0xEE);
    // Refusal is signalled by -1 in place of a byte count.
    EXPECT_EQ(MathHexToBytes(GetParam(), out.data()), -1);
    // All eight bytes still at 0xEE show the refusal came before any write, even when the bad
    // character is the last one.
    EXPECT_EQ(out, Bytes(8, 0xEE));
}

// Bad characters late in the text catch a decoder that writes as it goes.
INSTANTIATE_TEST_SUITE_P(BadText, HexToBytesRefusalTest,
                         ::testing::Values("abc", "0", "0x12", "1234567g", "123456 8", "12-4"));

TEST(HexToBytes, NullTextIsRefused) {
    uint8_t out[1];
    EXPECT_EQ(MathHexToBytes(nullptr, out), -1);
}

// --- MathHexToInt ------------------------------------------------------------------------

struct HexInt {
    const char* text;
    uint32_t value;
};

class HexToIntTest : public ::testing::TestWithParam<HexInt> {};

TEST_P(HexToIntTest, ReadsValue) {
    // 0xDEADBEEF differs from every expected value, so a call that reported success without
    // storing would fail the next check.
    uint32_t v = 0xDEADBEEF;
    // Success is 0; any other status is a refusal.
    EXPECT_EQ(MathHexToInt(GetParam().text, &v), 0u);
    EXPECT_EQ(v, GetParam().value);
}

// The rows cover one to eight digits, either case and leading zeros; "00000001" shows eight digits
// with leading zeros are accepted.
INSTANTIATE_TEST_SUITE_P(Values, HexToIntTest,
                         ::testing::Values(HexInt{"0", 0}, HexInt{"7", 7}, HexInt{"a", 10},
                                           HexInt{"1F", 0x1F}, HexInt{"00000001", 1},
                                           HexInt{"FFFFFFFF", 0xFFFFFFFF},
                                           HexInt{"12345678", 0x12345678},
                                           HexInt{"aBcDeF", 0xABCDEF}));

class HexToIntRefusalTest : public ::testing::TestWithParam<const char*> {};

TEST_P(HexToIntRefusalTest, RefusesAndLeavesValue) {
    uint32_t v = 0xDEADBEEF;
    // Only a nonzero status is required, and the stored value must still be the sentinel.
    EXPECT_NE(MathHexToInt(GetParam(), &v), 0u);
    EXPECT_EQ(v, 0xDEADBEEF);
}

// "123456789" and "000000000" both have nine digits; the second shows the limit is on the digit
// count, not the value. A leading space, a sign and a 0x prefix are refused, not skipped.
INSTANTIATE_TEST_SUITE_P(BadText, HexToIntRefusalTest,
                         ::testing::Values("", "123456789", "000000000", "12g", "-1", " 1", "0x1"));

TEST(HexToInt, NullArgumentsAreRefused) {
    uint32_t v = 0;
    EXPECT_NE(MathHexToInt(nullptr, &v), 0u);
    EXPECT_NE(MathHexToInt("1", nullptr), 0u);
}

// --- MathIntToBytes ----------------------------------------------------------------------

struct IntBytes {
    uint32_t value;
    const char* bytes;
};

class IntToBytesTest : public ::testing::TestWithParam<IntBytes> {};

TEST_P(IntToBytesTest, BigEndianWithoutLeadingZeros) {
    // Six bytes hold the four-byte maximum with room to see any overrun as a lost 0xEE.
    Bytes out(6, 0xEE);
    // 99 is no valid length, so the check below proves the call stored one.
    uint32_t len = 99;
    ASSERT_EQ(MathIntToBytes(GetParam().value, out.data(), &len), 0u);
    const Bytes expected = Hex(GetParam().bytes);
    // ASSERT, because the slices below index out with len.
    ASSERT_EQ(len, expected.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), expected);
    // Bytes past len stay 0xEE, so the encoder writes exactly len bytes.
    EXPECT_EQ(Bytes(out.begin() + len, out.end()), Bytes(6 - len, 0xEE));
}

// Leading zero bytes are dropped, inner and trailing ones kept: 0xFF0000 gives three bytes, 0x100
// two. Zero is the exception and encodes as the single byte 00.
INSTANTIATE_TEST_SUITE_P(Values, IntToBytesTest,
                         ::testing::Values(IntBytes{0, "00"}, IntBytes{1, "01"}, IntBytes{0xFF, "FF"},
                                           IntBytes{0x100, "0100"}, IntBytes{0xFF0000, "FF0000"},
                                           IntBytes{0x01000000, "01000000"},
                                           IntBytes{0x12345678, "12345678"},
                                           IntBytes{0xFFFFFFFF, "FFFFFFFF"}));

// --- MathBytesAnd ------------------------------------------------------------------------

TEST(BytesAnd, RepeatsAShortMask) {
    const Bytes op = Hex("FF FF FF FF FF 0F");
    const Bytes mask = Hex("F0 0F");
    Bytes result(8, 0xEE);
    uint32_t len = 0;
    // Each operand byte is ANDed with the mask byte at its index modulo the mask length: operand
    // byte 5 (0F) meets mask byte 5 % 2 = 1 (0F), giving 0F.
    ASSERT_EQ(MathBytesAnd(op.data(), 6, mask.data(), 2, result.data(), &len), 0u);
    EXPECT_EQ(len, 6u);
    // The result length follows the operand, 6, and the last two sentinel bytes show nothing
    // beyond it is written.
    EXPECT_EQ(result, Hex("F0 0F F0 0F F0 0F EE EE"));
}

TEST(BytesAnd, UsesOnlyTheStartOfALongMask) {
    const Bytes op = Hex("FF FF");
    const Bytes mask = Hex("3C C3 00 00");
    Bytes result(2);
    uint32_t len = 0;
    // With a four-byte mask and a two-byte operand only mask bytes 0 and 1 are used.
    ASSERT_EQ(MathBytesAnd(op.data(), 2, mask.data(), 4, result.data(), &len), 0u);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(result, Hex("3C C3"));
}

TEST(BytesAnd, EmptyMaskIsRefused) {
    const Bytes op = Hex("FF");
    uint8_t mask = 0xFF, result = 0xEE;
    uint32_t len = 7;
    // A zero-length mask is refused with neither result nor len touched.
    EXPECT_NE(MathBytesAnd(op.data(), 1, &mask, 0, &result, &len), 0u);
    EXPECT_EQ(result, 0xEE);
    EXPECT_EQ(len, 7u);
}

TEST(BytesAnd, EmptyOperandGivesEmptyResult) {
    uint8_t mask = 0xFF;
    uint32_t len = 7;
    // A zero-length operand is accepted even with null operand and result pointers, and len is set
    // to 0.
    EXPECT_EQ(MathBytesAnd(nullptr, 0, &mask, 1, nullptr, &len), 0u);
    EXPECT_EQ(len, 0u);
}

// --- MathRandomBytes ------------------------------------------------------------------------

TEST(RandomBytes, FillsExactlyTheRequestedBytes) {
    // Forty-byte buffers leave 8 bytes after each 32-byte draw to show any write past the request.
    Bytes a(40, 0), b(40, 0);
    ASSERT_EQ(MathRandomBytes(32, a.data()), kSwSuccess);
    ASSERT_EQ(MathRandomBytes(32, b.data()), kSwSuccess);
    // Two 256-bit draws coincide with probability 2^-256.
    EXPECT_NE(Bytes(a.begin(), a.begin() + 32), Bytes(b.begin(), b.begin() + 32));
    EXPECT_EQ(Bytes(a.begin() + 32, a.end()), Bytes(8, 0));
    // A zero-byte request succeeds with a null buffer, while a nonzero request with null is
    // kMathBadInput.
    EXPECT_EQ(MathRandomBytes(0, nullptr), kSwSuccess);
    EXPECT_EQ(MathRandomBytes(4, nullptr), kMathBadInput);
}

}  // namespace
}  // namespace qx
