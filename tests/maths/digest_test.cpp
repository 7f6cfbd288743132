// SHA-1 (FIPS 180 examples) and MD5 (the RFC 1321 test suite), in one call and in pieces.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "maths_test_util.h"
#include "platform/maths/maths.h"

namespace qx {
namespace {

using test::PrintTo;
using test::Bytes;
using test::ToHex;

using DigestFn = uint32_t (*)(uint32_t, const uint8_t*, uint8_t*);

// One published row: a test name, the one-shot function, the digest size in bytes, the message and
// its expected lowercase hex digest.
struct DigestVector {
    const char* name;
    DigestFn fn;
    // The size also picks the streaming algorithm: 20 means SHA-1 and any other value MD5, so fn
    // and size must agree.
    size_t size;
    std::string message;
    const char* digest;
};

class DigestTest : public ::testing::TestWithParam<DigestVector> {};

TEST_P(DigestTest, MatchesPublishedDigest) {
    const DigestVector& v = GetParam();
    // Four extra 0xEE bytes after the digest catch a function that writes beyond its size.
    Bytes digest(v.size + 4, 0xEE);
    ASSERT_EQ(v.fn(static_cast<uint32_t>(v.message.size()),
                   reinterpret_cast<const uint8_t*>(v.message.data()), digest.data()),
              0u);
    // ToHex gives lowercase, matching the table's digest strings.
    EXPECT_EQ(ToHex(Bytes(digest.begin(), digest.begin() + v.size)), v.digest);
    EXPECT_EQ(Bytes(digest.begin() + v.size, digest.end()), Bytes(4, 0xEE)) << "wrote past the digest";
}

// The same vectors fed in pieces of several sizes, across block boundaries and not.
TEST_P(DigestTest, StreamInPiecesGivesThePublishedDigest) {
    const DigestVector& v = GetParam();
    const auto algorithm = v.size == 20 ? MathDigestStream::Algorithm::kSha1 : MathDigestStream::Algorithm::kMd5;
    const auto* message = reinterpret_cast<const uint8_t*>(v.message.data());
    // Pieces of 1 and 7 split every 64-byte block, 64 matches the block, 65 straddles block edges,
    // and size + 1 feeds the whole message in one Update. For an empty message the loop below
    // never runs, so Finish alone must give the empty-message digest.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, size_t{65}, v.message.size() + 1}) {
        // A fresh stream for each piece size keeps the runs independent.
        MathDigestStream stream;
        ASSERT_EQ(stream.Start(algorithm), 0u);
        for (size_t at = 0; at < v.message.size(); at += piece) {
            // The last piece is cut to what remains: with 65-byte pieces of the 56-byte message, n
            // is 56.
            const size_t n = std::min(piece, v.message.size() - at);
            ASSERT_EQ(stream.Update(message + at, static_cast<uint32_t>(n)), 0u);
        }
        Bytes digest(v.size + 4, 0xEE);
        uint32_t length = 0;
        // Finish also reports the digest length, 20 or 16.
        ASSERT_EQ(stream.Finish(digest.data(), &length), 0u);
        EXPECT_EQ(length, v.size);
        EXPECT_EQ(ToHex(Bytes(digest.begin(), digest.begin() + v.size)), v.digest) << "pieces of " << piece;
        EXPECT_EQ(Bytes(digest.begin() + v.size, digest.end()), Bytes(4, 0xEE));
        // Finish ends the stream; another message needs another Start.
        EXPECT_FALSE(stream.running());
    }
}

// The lambda names each instance after its row, and PrintTo prints rows by name in place of a
// million-byte message.
INSTANTIATE_TEST_SUITE_P(
    Published, DigestTest,
    ::testing::Values(
        DigestVector{"Sha1Empty", MathSha1, 20, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        DigestVector{"Sha1Abc", MathSha1, 20, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        DigestVector{"Sha1TwoBlock", MathSha1, 20,
                     "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        DigestVector{"Sha1MillionA", MathSha1, 20, std::string(1000000, 'a'),
                     "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        DigestVector{"Md5Empty", MathMd5, 16, "", "d41d8cd98f00b204e9800998ecf8427e"},
        DigestVector{"Md5A", MathMd5, 16, "a", "0cc175b9c0f1b6a831c399e269772661"},
        DigestVector{"Md5Abc", MathMd5, 16, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        DigestVector{"Md5MessageDigest", MathMd5, 16, "message digest",
                     "f96b697d7cb7938d525a2f31aaf161d0"},
        DigestVector{"Md5Alphabet", MathMd5, 16, "abcdefghijklmnopqrstuvwxyz",
                     "c3fcd3d76192e4007dfb496cca67e13b"},
        DigestVector{"Md5AlphaNumeric", MathMd5, 16,
                     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                     "d174ab98d277d9f5a5611c2c9f419d9f"},
        DigestVector{"Md5Digits", MathMd5, 16,
                     "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
                     "57edf4a22be3c955ac49da2e2107b67a"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Digest, NullMessageIsAcceptedOnlyWhenEmpty) {
    uint8_t digest[20];
    // A null message of zero length is accepted and hashes as the empty message.
    EXPECT_EQ(MathSha1(0, nullptr, digest), 0u);
    EXPECT_EQ(ToHex(Bytes(digest, digest + 20)), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(MathMd5(0, nullptr, digest), 0u);
    EXPECT_EQ(ToHex(Bytes(digest, digest + 16)), "d41d8cd98f00b204e9800998ecf8427e");
    // A nonzero length with a null message is refused, as is a null digest pointer further down.
    EXPECT_NE(MathSha1(3, nullptr, digest), 0u);
    EXPECT_NE(MathMd5(3, nullptr, digest), 0u);
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_NE(MathSha1(3, abc, nullptr), 0u);
    EXPECT_NE(MathMd5(3, abc, nullptr), 0u);
}

TEST(DigestStream, LifeCycle) {
    const uint8_t abc[] = {'a', 'b', 'c'};
    uint8_t digest[20];
    uint32_t length = 0;
    MathDigestStream stream;
    // A default-constructed stream is not running, and both Update and Finish need a running
    // stream.
    EXPECT_FALSE(stream.running());
    EXPECT_EQ(stream.Update(abc, 3), kMathBadInput);
    EXPECT_EQ(stream.Finish(digest, &length), kMathBadInput);

    // Start drops a running message; the algorithm is the new one.
    ASSERT_EQ(stream.Start(MathDigestStream::Algorithm::kMd5), 0u);
    // These two bytes fed under MD5 must not reach the final digest.
    ASSERT_EQ(stream.Update(abc, 2), 0u);
    ASSERT_EQ(stream.Start(MathDigestStream::Algorithm::kSha1), 0u);
    EXPECT_EQ(stream.algorithm(), MathDigestStream::Algorithm::kSha1);
    // Refused without ending the stream: the Updates after it still yield the SHA-1 of "abc".
    EXPECT_EQ(stream.Update(nullptr, 1), kMathBadInput);
    // Zero bytes from a null pointer are accepted and add nothing.
    ASSERT_EQ(stream.Update(nullptr, 0), 0u);

    // A moved stream carries the running message with it.
    MathDigestStream moved = std::move(stream);
    ASSERT_EQ(moved.Update(abc, 3), 0u);
    // The result is the SHA-1 of only the three bytes given after the second Start; the "ab" fed
    // under MD5 was dropped.
    ASSERT_EQ(moved.Finish(digest, &length), 0u);
    EXPECT_EQ(ToHex(Bytes(digest, digest + length)), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(moved.Update(abc, 3), kMathBadInput);  // finished

    // Start after Finish begins a new message; Clear then stops it without producing a digest.
    ASSERT_EQ(moved.Start(MathDigestStream::Algorithm::kMd5), 0u);
    moved.Clear();
    EXPECT_FALSE(moved.running());
    // After Clear, Finish has no running message and is refused as before any Start.
    EXPECT_EQ(moved.Finish(digest, &length), kMathBadInput);
}

}  // namespace
}  // namespace qx
