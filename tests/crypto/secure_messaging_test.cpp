/*
 * Checks the secure-messaging routines Wrap_SMCommand, Encrypt_SMData and Compute_SMMac against
 * results rebuilt with the OpenSSL reference helpers, for a 16-byte key (two-key triple DES) and
 * an 8-byte key (single DES). The WrapTest fixture fills its 300-byte output with 0xCC before
 * every call, so a test can check that nothing lies past the reported length, or that a refusal
 * wrote nothing at all. ExpectedWrap rebuilds the wrapped data step by step: length byte, padding,
 * ECB encryption, then a MAC cut to four bytes.
 */
#include "crypto/secure_messaging.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "crypto/openssl_reference.h"
#include "support/scripted_reader.h"

namespace qx::testing {
namespace {

using reference::Algo;

const Bytes kKey16 = Hex("0123456789ABCDEFFEDCBA9876543210");
const Bytes kKey8 = Hex("133457799BBCDFF1");
const Bytes kChallenge = Hex("1122334455667788");
// The same five header bytes go into the MAC in every case, whatever output length the case
// produces.
const Bytes kHeader = Hex("84 D4 01 00 1C");

Bytes Counting(size_t n, uint8_t start) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
    return b;
}

// Appends 80 and then zeros up to a multiple of 8. With always false, input that is already whole
// blocks comes back unchanged. With always true, 8 bytes become 16, the second block being 80 00
// 00 00 00 00 00 00.
Bytes Padded(Bytes b, bool always) {
    if (!always && b.size() % 8 == 0) return b;
    b.push_back(0x80);
    while (b.size() % 8 != 0) b.push_back(0x00);
    return b;
}

Bytes Concat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// What the card expects: ECB ciphertext of (length ‖ data ‖ method-2 padding), then the
// first 4 bytes of the MAC over challenge ‖ header ‖ ciphertext ‖ 80 00 00.
Bytes ExpectedWrap(ByteView key, ByteView part1, ByteView part2) {
    // The length byte counts both parts together, for example 246 in the 200 + 46 case.
    Bytes plain = {static_cast<uint8_t>(part1.size() + part2.size())};
    plain = Padded(Concat({plain, part1, part2}), true);
    const Bytes cipher = reference::Cipher(key.size() == 16 ? Algo::kTripleDes : Algo::kDes, key, {}, plain, true);
    // Challenge (8) plus header (5) plus ciphertext (a multiple of 8) leaves 5 bytes over, so 80
    // 00 00 completes the last MAC block.
    const Bytes mac = reference::Mac(key, Concat({kChallenge, kHeader, cipher, Hex("800000")}));
    return Concat({cipher, ByteView(mac).first(4)});
}

struct WrapCase {
    size_t part1, part2, output;
};

class WrapTest : public ::testing::TestWithParam<WrapCase> {
protected:
    uint16_t Wrap(ByteView key, int16_t key_type, size_t n1, size_t n2, uint16_t capacity) {
        // The 0xCC sentinel lets Untouched detect stray writes. length_ goes in as the capacity
        // and comes back as the written length.
        out_.fill(0xCC);
        length_ = capacity;
        p1_ = Counting(n1, 0x10);
        p2_ = Counting(n2, 0x80);
        return Wrap_SMCommand(kChallenge.data(), kHeader.data(), p1_.data(), static_cast<uint16_t>(n1),
                              p2_.data(), static_cast<uint16_t>(n2), key.data(), key_type, out_.data(),
                              &length_);
    }
    Bytes Out() const { return Bytes(out_.begin(), out_.begin() + length_); }
    // True only if every byte from `from` to the end of the 300-byte buffer still holds the
    // sentinel.
    bool Untouched(size_t from) const {
        for (size_t i = from; i < out_.size(); ++i)
            if (out_[i] != 0xCC) return false;
        return true;
    }

    std::array<uint8_t, 300> out_{};
    uint16_t length_ = 0;
    Bytes p1_, p2_;
};

TEST_P(WrapTest, MatchesOpenSslForBothKeySizes) {
    const auto [n1, n2, output] = GetParam();
    ASSERT_EQ(Wrap(kKey16, 16, n1, n2, 256), kSwSuccess);
    EXPECT_EQ(length_, output);
    EXPECT_EQ(Out(), ExpectedWrap(kKey16, p1_, p2_));
    EXPECT_TRUE(Untouched(output));

    // The capacity is exactly the expected output, so a buffer with no spare room must still
    // succeed.
    ASSERT_EQ(Wrap(kKey8, 8, n1, n2, static_cast<uint16_t>(output)), kSwSuccess);
    EXPECT_EQ(length_, output);
    EXPECT_EQ(Out(), ExpectedWrap(kKey8, p1_, p2_));
    EXPECT_TRUE(Untouched(output));
}

// 3 + 16: length byte 13, 19 data bytes, 80 00 00 00 -> 24 + 4. 8 + 16: 25 -> 32 + 4.
// 7: 1 + 7 is a whole block, so a whole padding block follows -> 16 + 4; likewise 15.
INSTANTIATE_TEST_SUITE_P(Lengths, WrapTest,
                         ::testing::Values(WrapCase{3, 16, 28}, WrapCase{8, 16, 36}, WrapCase{7, 0, 20},
                                           WrapCase{0, 0, 12}, WrapCase{0, 15, 28}, WrapCase{200, 46, 252}),
                         [](const auto& info) {
                             // Builds names such as Data3Plus16 from the two part lengths.
                             return "Data" + std::to_string(info.param.part1) + "Plus" +
                                    std::to_string(info.param.part2);
                         });

TEST_F(WrapTest, RefusalsWriteNothing) {
    // Key type 0 returns 1 rather than kStRefused and leaves the length at its capacity of 256.
    EXPECT_EQ(Wrap(kKey16, 0, 3, 16, 256), 1);  // no key
    EXPECT_TRUE(Untouched(0));
    EXPECT_EQ(length_, 256);
    EXPECT_EQ(Wrap(kKey16, 24, 3, 16, 256), kStRefused);
    EXPECT_EQ(Wrap(kKey16, 12, 3, 16, 256), kStRefused);
    EXPECT_EQ(Wrap(kKey16, 16, 3, 16, 27), kStRefused);    // 28 do not fit
    EXPECT_EQ(Wrap(kKey16, 16, 200, 47, 300), kStRefused); // 256 + 4 is more than a command holds
    EXPECT_TRUE(Untouched(0));
    length_ = 64;
    // A null challenge is refused even when there is no data to wrap.
    EXPECT_EQ(Wrap_SMCommand(nullptr, kHeader.data(), nullptr, 0, nullptr, 0, kKey16.data(), 16,
                             out_.data(), &length_),
              kStRefused);
    // A length of 3 with a null data pointer is refused.
    EXPECT_EQ(Wrap_SMCommand(kChallenge.data(), kHeader.data(), nullptr, 3, nullptr, 0, kKey16.data(),
                             16, out_.data(), &length_),
              kStRefused);
    EXPECT_TRUE(Untouched(0));
}

TEST(EncryptSmData, PadsOnlyWhenNeeded) {
    const Bytes data7 = Counting(7, 0x30);
    std::array<uint8_t, 64> out;
    out.fill(0xCC);
    uint32_t length = out.size();
    // 1 length byte + 7 data bytes make a whole block, so no padding is added and the output is 8
    // bytes.
    ASSERT_EQ(Encrypt_SMData(kKey16.data(), 16, data7.data(), 7, out.data(), &length), kSwSuccess);
    ASSERT_EQ(length, 8u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8),
              reference::Cipher(Algo::kTripleDes, kKey16, {}, Concat({Hex("07"), data7}), true));
    EXPECT_EQ(out[8], 0xCC);

    const Bytes data8 = Counting(8, 0x30);
    length = out.size();
    // 1 + 8 = 9 bytes, padded to 16 with a single 80 and seven zeros.
    ASSERT_EQ(Encrypt_SMData(kKey8.data(), 8, data8.data(), 8, out.data(), &length), kSwSuccess);
    ASSERT_EQ(length, 16u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16),
              reference::Cipher(Algo::kDes, kKey8, {}, Padded(Concat({Hex("08"), data8}), false), true));
}

TEST(EncryptSmData, RefusesWhatItCannotDo) {
    const Bytes data = Counting(256, 0);
    std::array<uint8_t, 300> out;
    out.fill(0xCC);
    uint32_t length = out.size();
    // An unsupported key length is refused and the length reset to 0.
    EXPECT_EQ(Encrypt_SMData(kKey16.data(), 12, data.data(), 7, out.data(), &length), kStRefused);
    EXPECT_EQ(length, 0u);
    length = 7;
    // A capacity of 7 is less than the 8 bytes this input needs.
    EXPECT_EQ(Encrypt_SMData(kKey16.data(), 16, data.data(), 7, out.data(), &length), kStRefused);
    length = out.size();
    // 256 data bytes are refused, while 255 below fill exactly 256 bytes (1 + 255, a whole number
    // of blocks, so no padding).
    EXPECT_EQ(Encrypt_SMData(kKey16.data(), 16, data.data(), 256, out.data(), &length), kStRefused);
    length = out.size();
    EXPECT_EQ(Encrypt_SMData(kKey16.data(), 16, data.data(), 255, out.data(), &length), kSwSuccess);
    EXPECT_EQ(length, 256u);
    EXPECT_EQ(out[256], 0xCC);
}

TEST(ComputeSmMac, MacsChallengeDataAndAWholePaddingBlock) {
    const Bytes data = Counting(16, 0x50);
    // 8 challenge bytes + 16 data bytes are whole blocks, yet a full padding block still follows,
    // giving 32.
    const Bytes input = Concat({kChallenge, data, Hex("80 00 00 00 00 00 00 00")});
    ASSERT_EQ(input.size(), 32u);
    for (const Bytes& key : {kKey16, kKey8}) {
        uint8_t mac[6] = {0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC};
        ASSERT_EQ(Compute_SMMac(key.data(), static_cast<uint32_t>(key.size()), kChallenge.data(), data.data(),
                                16, mac),
                  kSwSuccess);
        const Bytes expected = reference::Mac(key, input);
        EXPECT_EQ(Bytes(mac, mac + 4), Bytes(expected.begin(), expected.begin() + 4));
        // Only four MAC bytes are written, so the fifth keeps its sentinel.
        EXPECT_EQ(mac[4], 0xCC);
    }
    uint8_t mac[4];
    // A 24-byte key length and a null challenge are both refused.
    EXPECT_EQ(Compute_SMMac(kKey16.data(), 24, kChallenge.data(), data.data(), 16, mac), kStRefused);
    EXPECT_EQ(Compute_SMMac(kKey16.data(), 16, nullptr, data.data(), 16, mac), kStRefused);
}

// How the PIN unblocking uses the two: the ciphertext is sent with the MAC over the
// header and the ciphertext appended.
TEST(SecureMessaging, EncryptThenMacOfHeaderAndCiphertext) {
    const Bytes pin = Hex("31 32 33 34 35 36");
    uint8_t cipher[16];
    uint32_t cipher_length = sizeof cipher;
    // The 6 PIN bytes with their length byte make 7, and one 80 completes the block: 8 bytes of
    // ciphertext.
    ASSERT_EQ(Encrypt_SMData(kKey16.data(), 16, pin.data(), 6, cipher, &cipher_length), kSwSuccess);
    ASSERT_EQ(cipher_length, 8u);
    const Bytes header = Hex("84 24 00 01 0C");
    const Bytes macced = Concat({header, ByteView(cipher, 8)});
    uint8_t mac[4];
    ASSERT_EQ(Compute_SMMac(kKey16.data(), 16, kChallenge.data(), macced.data(), 13, mac), kSwSuccess);
    // Challenge (8) + header (5) + ciphertext (8) = 21 bytes, padded to 24 for the reference MAC.
    const Bytes expected = reference::Mac(kKey16, Padded(Concat({kChallenge, macced}), true));
    EXPECT_EQ(Bytes(mac, mac + 4), Bytes(expected.begin(), expected.begin() + 4));
    // Decrypting returns the length byte 06, the PIN and the single padding byte, confirming the
    // plaintext layout.
    EXPECT_EQ(reference::Cipher(Algo::kTripleDes, kKey16, {}, ByteView(cipher, 8), false),
              Concat({Hex("06"), pin, Hex("80")}));
}

}  // namespace
}  // namespace qx::testing
