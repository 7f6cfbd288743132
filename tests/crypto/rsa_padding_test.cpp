// RSA block padding: the four block types byte for byte, the round trip through
// Unpad_RsaBlock, and what a block too small for its data does.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "crypto/rsa_padding.h"
#include "support/scripted_reader.h"

namespace qx::testing {
namespace {

const Bytes kSha1Prefix = Hex("3021300906052B0E03021A05000414");
const Bytes kMd5Prefix = Hex("3020300C06082A864886F70D020505000410");

Bytes Data(size_t n, uint8_t seed) {
    Bytes d(n);
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(seed + 7 * i + 1);  // no zero bytes
    return d;
}

Bytes Reversed(Bytes b) {
    std::reverse(b.begin(), b.end());
    return b;
}

// The block most significant byte first, built by hand.
Bytes Expected(int16_t type, uint32_t k, const Bytes& data) {
    const Bytes& prefix = type == 1 ? kSha1Prefix : type == 2 ? kMd5Prefix : Bytes{};
    Bytes b{0x00, static_cast<uint8_t>(type == 3 ? 0x02 : 0x01)};
    b.insert(b.end(), k - data.size() - prefix.size() - 3, type == 3 ? 0x80 : 0xFF);
    b.push_back(0x00);
    b.insert(b.end(), prefix.begin(), prefix.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

struct PadCase {
    int16_t type;
    uint32_t k;
    uint32_t d;
};

TEST(RsaPaddingTest, BlocksInOperandOrderAndBack) {
    const PadCase cases[] = {{1, 128, 20}, {2, 128, 16}, {3, 128, 117}, {3, 64, 10}, {3, 64, 53},
                             {4, 128, 1},  {4, 128, 117}, {4, 64, 53},  {1, 64, 20}, {2, 64, 16}};
    for (const PadCase& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " k " + std::to_string(c.k) + " d " + std::to_string(c.d));
        const Bytes data = Data(c.d, static_cast<uint8_t>(c.k + c.d));
        Bytes buffer(c.k, 0xEE);
        std::copy(data.begin(), data.end(), buffer.begin());
        Pad_RsaBlock(buffer.data(), c.d, c.k, c.type);
        EXPECT_EQ(ToHex(buffer), ToHex(Reversed(Expected(c.type, c.k, data))));

        uint32_t d = 0;
        Unpad_RsaBlock(buffer.data(), static_cast<int32_t>(c.k), &d, c.type);
        ASSERT_EQ(d, c.d);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + d), data);
    }
}

TEST(RsaPaddingTest, Sha1BlockOfTheSigningExample) {
    const Bytes digest = Data(20, 3);
    Bytes buffer(128);
    std::copy(digest.begin(), digest.end(), buffer.begin());
    Pad_RsaBlock(buffer.data(), 20, 128, 1);
    // Last digest byte first; ... 90 x FF ... 01 00 at the end.
    EXPECT_EQ(buffer[0], digest.back());
    EXPECT_EQ(buffer[126], 0x01);
    EXPECT_EQ(buffer[127], 0x00);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xFF), 90 + std::count(digest.begin(), digest.end(), 0xFF));
}

// Fewer than 8 fill bytes, no room at all, or an unknown type: the buffer stays as it was.
TEST(RsaPaddingTest, DataTooLongOrUnknownTypeLeaveTheBuffer) {
    const PadCase refused[] = {{3, 128, 118}, {4, 128, 118}, {3, 64, 54}, {3, 64, 63}, {4, 64, 64},
                               {1, 32, 20},   {0, 128, 10},  {5, 128, 10}, {3, 8, 1}};
    for (const PadCase& c : refused) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " k " + std::to_string(c.k) + " d " + std::to_string(c.d));
        Bytes buffer = Data(std::max(c.k, c.d), 9);
        const Bytes before = buffer;
        Pad_RsaBlock(buffer.data(), c.d, c.k, c.type);
        EXPECT_EQ(buffer, before);
        EXPECT_EQ(rsa::MaxBlockData(c.k, c.type) < c.d, true);
    }
    EXPECT_EQ(rsa::MaxBlockData(128, 3), 117u);
    EXPECT_EQ(rsa::MaxBlockData(64, 4), 53u);
}

TEST(RsaPaddingTest, ShortDataAreaIsLeftAlone) {
    // Type 1 with a data area of 15 bytes: d is that length, the buffer unchanged.
    Bytes block = Reversed(Expected(4, 64, Data(15, 1)));
    const Bytes before = block;
    uint32_t d = 99;
    Unpad_RsaBlock(block.data(), 64, &d, 1);
    EXPECT_EQ(d, 15u);
    EXPECT_EQ(block, before);

    // A result without any 00 below the header, and one shorter than 3 bytes, carry nothing.
    Bytes no_separator(64, 0x11);
    no_separator[63] = 0x00;
    Unpad_RsaBlock(no_separator.data(), 64, &d, 3);
    EXPECT_EQ(d, 0u);
    Unpad_RsaBlock(no_separator.data(), 2, &d, 3);
    EXPECT_EQ(d, 0u);
}

TEST(RsaPaddingTest, SignaturePaddingByLength) {
    EXPECT_EQ(rsa::SignaturePadding(20), 1);
    EXPECT_EQ(rsa::SignaturePadding(16), 2);
    EXPECT_EQ(rsa::SignaturePadding(21), 4);
    EXPECT_EQ(rsa::SignaturePadding(1), 4);
}

}  // namespace
}  // namespace qx::testing
