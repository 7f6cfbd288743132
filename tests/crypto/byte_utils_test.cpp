/*
 * Checks two byte helpers. Format_Hex must write two lowercase digits per byte and a terminator,
 * and return the byte count. Reverse_Bytes must write the bytes in reverse order and touch nothing
 * past the given length.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "crypto/byte_utils.h"

namespace qx {
namespace {

TEST(FormatHex, TwoLowercaseDigitsPerByte) {
    struct Case {
        std::vector<uint8_t> bytes;
        const char* text;
    } cases[] = {
        {{0x00, 0x0A, 0xFF}, "000aff"},
        {{0x05}, "05"},
        {{}, ""},
        {{0x12, 0x34, 0xAB, 0xCD, 0xEF}, "1234abcdef"},
    };
    for (const auto& c : cases) {
        char text[16];
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(Format_Hex(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), text), c.bytes.size());
        EXPECT_STREQ(text, c.text);
        // The buffer is pre-filled with 'x'. For 3 bytes the terminator sits at text[6], so
        // text[7] must still be 'x'.
        EXPECT_EQ(text[2 * c.bytes.size() + 1], 'x') << "wrote past the terminator";
    }
}

TEST(ReverseBytes, ReversesIntoADistinctBuffer) {
    const uint8_t source[4] = {1, 2, 3, 4};
    uint8_t out[5] = {9, 9, 9, 9, 9};
    EXPECT_EQ(Reverse_Bytes(source, 4, out), 4u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{4, 3, 2, 1, 9}));
    EXPECT_EQ(Reverse_Bytes(source, 1, out), 1u);
    EXPECT_EQ(out[0], 1);
    // A zero-length call returns 0 and leaves out[0] at the 1 written by the previous call.
    EXPECT_EQ(Reverse_Bytes(source, 0, out), 0u);
    EXPECT_EQ(out[0], 1);
}

}  // namespace
}  // namespace qx
