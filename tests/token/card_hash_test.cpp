// Hashing on the card (80 F0): digests against plain OpenSSL, whole and in pieces; the
// refusals and the life of the running hash.
#include "card_fixture.h"
#include "openssl_check.h"

namespace qx::token::testing {
namespace {

struct Algorithm {
    const char* name;  // as OpenSSL names it
    uint8_t p1;
};
constexpr Algorithm kSha1{"SHA1", 0x00};
constexpr Algorithm kMd5{"MD5", 0x01};

Bytes Message(size_t n) {
    Bytes m(n);
    for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i * 7 + 3);
    return m;
}

Bytes HashApdu(uint8_t p1, uint8_t phase, ByteView piece) {
    return Cat({Bytes{0x80, 0xF0, p1, phase, static_cast<uint8_t>(piece.size())}, piece});
}

class CardHashTest : public CardTest {
protected:
    // The message as the library sends it: whole when it fits one command, otherwise a
    // first piece of 64, middle pieces of 64 and a last piece of 1 to 64 bytes. With
    // `split_at_64` a 64-byte message goes as a first piece and an empty last piece.
    CardResponse HashOnCard(const Algorithm& a, ByteView m, bool split_at_64 = false) {
        if (m.size() < 64 || (m.size() == 64 && !split_at_64)) return io_.Exchange(HashApdu(a.p1, 0x00, m));
        const size_t last = m.size() == 64 ? 0 : (m.size() % 64 ? m.size() % 64 : 64);
        CardResponse r = io_.Exchange(HashApdu(a.p1, 0x01, m.first(64)));
        for (size_t at = 64; r.sw == 0x9000 && at < m.size() - last; at += 64)
            r = io_.Exchange(HashApdu(a.p1, 0x02, m.subspan(at, 64)));
        if (r.sw != 0x9000) return r;
        return io_.Exchange(HashApdu(a.p1, 0x03, m.last(last)));
    }
};

struct DigestCase {
    Algorithm algorithm;
    size_t length;
    bool split_at_64;
};

class CardDigestTest : public CardHashTest, public ::testing::WithParamInterface<DigestCase> {};

TEST_P(CardDigestTest, DigestIsOpenSsls) {
    const DigestCase& c = GetParam();
    const Bytes m = Message(c.length);
    const CardResponse r = HashOnCard(c.algorithm, m, c.split_at_64);
    ASSERT_EQ(r.sw, 0x9000);
    EXPECT_EQ(Hex(r.data), Hex(openssl::Digest(c.algorithm.name, m)));
}

std::vector<DigestCase> DigestCases() {
    std::vector<DigestCase> cases;
    for (const Algorithm& a : {kSha1, kMd5}) {
        for (size_t n : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 128u, 129u, 1000u}) cases.push_back({a, n, false});
        cases.push_back({a, 64, true});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Messages, CardDigestTest, ::testing::ValuesIn(DigestCases()), [](const auto& info) {
    const DigestCase& c = info.param;
    return std::string(c.algorithm.name) + "_" + std::to_string(c.length) + (c.split_at_64 ? "_split" : "");
});

// The library sends no Le: the digest waits for GET RESPONSE. With Le it comes at once.
// An empty message is `80 F0 P1 00 00`, whose fifth byte is Lc 0.
TEST_F(CardHashTest, DigestWaitsForGetResponse) {
    EXPECT_EQ(Answer("80F0000003616263"), "6114");
    EXPECT_EQ(Answer("00C0000014"), "A9993E364706816ABA3E25717850C26C9CD0D89D9000");
    EXPECT_EQ(Answer("80F0010003616263 10"), "900150983CD24FB0D6963F7D28E17F729000");
    EXPECT_EQ(Answer("80F0000000"), "6114");
    EXPECT_EQ(Answer("00C0000014"), "DA39A3EE5E6B4B0D3255BFEF95601890AFD807099000");
    EXPECT_EQ(Answer("80F00100"), "6110");  // no P3 at all: an empty message too
    EXPECT_EQ(Answer("00C0000010"), "D41D8CD98F00B204E9800998ECF8427E9000");
    EXPECT_EQ(Answer(Hex(HashApdu(0, 0x01, Message(64)))), "9000");  // a first piece answers nothing
}

TEST_F(CardHashTest, Refusals) {
    const Bytes piece = Message(64);
    struct Case {
        std::string what;
        std::vector<Bytes> before;  // sent first, each must succeed
        Bytes apdu;
        uint16_t sw;
    };
    const Bytes first = HashApdu(0x00, 0x01, piece);
    const Case cases[] = {
        {"middle without first", {}, HashApdu(0x00, 0x02, piece), 0x6985},
        {"last without first", {}, HashApdu(0x00, 0x03, ByteView(piece).first(3)), 0x6985},
        {"last after the message was finished", {first, HashApdu(0x00, 0x03, piece)}, HashApdu(0x00, 0x03, piece),
         0x6985},
        {"middle after a whole message", {first, HashApdu(0x00, 0x00, piece)}, HashApdu(0x00, 0x02, piece), 0x6985},
        {"continued with the other algorithm", {first}, HashApdu(0x01, 0x02, piece), 0x6985},
        {"algorithm 02", {}, HashApdu(0x02, 0x00, piece), 0x6A86},
        {"phase 04", {first}, HashApdu(0x00, 0x04, piece), 0x6A86},
        {"first piece of 63 bytes", {}, HashApdu(0x00, 0x01, ByteView(piece).first(63)), 0x6700},
        {"middle piece of 32 bytes", {first}, HashApdu(0x00, 0x02, ByteView(piece).first(32)), 0x6700},
        {"whole message of 65 bytes", {}, HashApdu(0x00, 0x00, Message(65)), 0x6700},
        {"last piece of 65 bytes", {first}, HashApdu(0x00, 0x03, Message(65)), 0x6700},
        {"P3 announcing data that never came", {}, FromHex("80F0000005"), 0x6700},
        {"class 00", {}, FromHex("00F0000003616263"), 0x6E00},
    };
    for (const Case& c : cases) {
        Reset();
        for (const Bytes& apdu : c.before) ASSERT_EQ(io_.Sw(apdu), 0x9000) << c.what;
        EXPECT_EQ(io_.Sw(c.apdu), c.sw) << c.what;
    }
}

// A refused piece, a reset, and a new first piece or whole message each end the running
// hash; other commands in between do not.
TEST_F(CardHashTest, LifeOfTheRunningHash) {
    const Bytes m = Message(192);
    const std::string expected = Hex(openssl::Digest("SHA1", m));
    auto first = [&] { return io_.Sw(HashApdu(0x00, 0x01, ByteView(m).first(64))); };
    auto middle = [&] { return io_.Sw(HashApdu(0x00, 0x02, ByteView(m).subspan(64, 64))); };
    auto last = [&] { return io_.Exchange(HashApdu(0x00, 0x03, ByteView(m).last(64))); };

    ASSERT_EQ(first(), 0x9000);
    ASSERT_EQ(Sw("BFC800000F"), 0x9000);
    ASSERT_EQ(Sw("0084000008"), 0x9000);
    ASSERT_EQ(middle(), 0x9000);
    EXPECT_EQ(Hex(last().data), expected);

    ASSERT_EQ(first(), 0x9000);
    EXPECT_EQ(io_.Sw(HashApdu(0x00, 0x02, ByteView(m).first(10))), 0x6700);
    EXPECT_EQ(middle(), 0x6985);

    ASSERT_EQ(first(), 0x9000);
    Reset();
    EXPECT_EQ(middle(), 0x6985);

    ASSERT_EQ(io_.Sw(HashApdu(0x00, 0x01, Message(64))), 0x9000);
    ASSERT_EQ(first(), 0x9000);  // starts again
    ASSERT_EQ(middle(), 0x9000);
    EXPECT_EQ(Hex(last().data), expected);
}

}  // namespace
}  // namespace qx::token::testing
