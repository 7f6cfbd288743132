// Envelopes (80 C2 / C4 / C6): key blocks and pieces checked with plain OpenSSL in both
// directions, the library's command sequence, the refusals and the life of a session key.
#include <functional>

#include "key_card_fixture.h"

namespace qx::token::testing {
namespace {

using openssl::Reversed;

// A key block is 128 bytes whatever the RSA size. A 512-bit key fills only the first k() bytes,
// and the rest must be zero.
constexpr size_t kKeyBlock = 128;

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes out(n);
    // The formula is seed + i * 13, truncated to a byte.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 13);
    return out;
}

Bytes ZeroExtended(Bytes b, size_t n) {
    b.resize(n, 0x00);
    return b;
}

Bytes TripleDesCbc(ByteView key, ByteView data, bool encrypt) {
    // Triple DES with a 16-byte key in CBC mode, starting from an 8-byte zero IV.
    return openssl::Cipher("DES-EDE-CBC", key, Bytes(8, 0x00), data, encrypt);
}

class CardEnvelopeTest : public KeyCardTest {
protected:
    void SetUp() override {
        KeyCardTest::SetUp();
        // The reference key for the parameter's size is loaded after the base setup, since every
        // test here seals or opens key blocks with it.
        LoadReferenceKey();
    }
    EVP_PKEY* reference() const { return ReferenceKey(GetParam()).pkey.get(); }
    // A key block as the card expects it, made by OpenSSL from a big-endian block.
    Bytes BlockFor(ByteView encrypted) { return ZeroExtended(Reversed(encrypted), kKeyBlock); }
    // A piece is 80 C6 00 with the direction in P2 (00 enciphers, 01 deciphers), and its data
    // comes back transformed.
    Bytes Piece(uint8_t direction, ByteView piece) { return Data(Apdu("80C600" + HexByte(direction), piece)); }
};

// What the library does for 100 bytes: 80 C2 40 00 80, a 72-byte piece, the last 28
// bytes padded with zeros to 32; then opening with 80 C4 00 00 80 and the same pieces.
TEST_P(CardEnvelopeTest, LibrarySequenceAgreesWithOpenSsl) {
    const Bytes data = Pattern(100, 1);
    // 100 bytes pad to 104, the next multiple of 8. That is 72 bytes in the first piece and 32 in
    // the second.
    const Bytes padded = ZeroExtended(data, 104);
    // 0004 is the file a block is made on; the refusals below show that 0005 refuses making and is
    // the one used for opening.
    ASSERT_EQ(SelectFile("0004"), 0x9000);
    const Bytes block = Data("80C2400080");
    ASSERT_EQ(block.size(), kKeyBlock);
    // Everything past the first k() bytes must be zero, for example 64 zero bytes for a 512-bit
    // key.
    EXPECT_EQ(Hex(Bytes(block.begin() + static_cast<ptrdiff_t>(k()), block.end())),
              Hex(Bytes(kKeyBlock - k(), 0x00)));
    // The first k() bytes, reversed back to big-endian, decrypt under PKCS#1 padding to the
    // 16-byte session key. That key must then reproduce the card's output.
    const Bytes session_key =
        openssl::Rsa(reference(), Reversed(ByteView(block).first(k())), false, RSA_PKCS1_PADDING);
    ASSERT_EQ(session_key.size(), 16u);

    // The second piece continues the first's CBC chain, so together they equal one CBC pass over
    // all 104 bytes.
    const Bytes sealed = Cat({Piece(0x00, ByteView(padded).first(72)), Piece(0x00, ByteView(padded).subspan(72))});
    EXPECT_EQ(Hex(sealed), Hex(TripleDesCbc(session_key, padded, true)));

    ASSERT_EQ(SelectFile("0005"), 0x9000);
    // Opening the same block on 0005 loads the same session key, so deciphering the sealed pieces
    // must give back the padded data.
    ASSERT_EQ(io_.Sw(Cat({FromHex("80C4000080"), block})), 0x9000);
    const Bytes opened = Cat({Piece(0x01, ByteView(sealed).first(72)), Piece(0x01, ByteView(sealed).subspan(72))});
    EXPECT_EQ(Hex(opened), Hex(padded));

    // Every key block is new.
    ASSERT_EQ(SelectFile("0004"), 0x9000);
    EXPECT_NE(Hex(Data("80C2400080")), Hex(block));
}

TEST_P(CardEnvelopeTest, OpensAnEnvelopeSealedByOpenSsl) {
    const Bytes session_key = Pattern(16, 0x40);
    // Three 72-byte pieces make 216 bytes, a whole number of DES blocks.
    const Bytes data = Pattern(3 * 72, 7);
    const Bytes sealed = TripleDesCbc(session_key, data, true);
    // OpenSSL encrypts the session key with the public key, and BlockFor turns the result into the
    // card's block layout.
    const Bytes block = BlockFor(openssl::Rsa(reference(), session_key, true, RSA_PKCS1_PADDING));
    ASSERT_EQ(SelectFile("0005"), 0x9000);
    ASSERT_EQ(io_.Sw(Cat({FromHex("80C4000080"), block})), 0x9000);
    Bytes opened;
    // The chain carries across pieces, so the opened pieces concatenate to the original data.
    for (size_t at = 0; at < sealed.size(); at += 72) {
        const Bytes piece = Piece(0x01, ByteView(sealed).subspan(at, 72));
        opened.insert(opened.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(Hex(opened), Hex(data));
}

// Without Le a piece waits for GET RESPONSE; the key block is asked for with Le and comes
// at once.
TEST_P(CardEnvelopeTest, AnswersAsOnT0) {
    ASSERT_EQ(SelectFile("0004"), 0x9000);
    const std::string block = Answer("80C2400080");
    // With Le 80, all 128 bytes come back at once: 256 hex digits followed by 9000.
    EXPECT_EQ(block.size(), 2 * kKeyBlock + 4);
    EXPECT_EQ(block.substr(2 * kKeyBlock), "9000");
    // Making the block above also set a session key, so this 16-byte piece is accepted; without Le
    // it is announced as 6110.
    EXPECT_EQ(Answer("80C6000010" + std::string(32, '5')), "6110");
    EXPECT_EQ(Answer("00C0000010").size(), 2 * 16 + 4u);
}

TEST_P(CardEnvelopeTest, Refusals) {
    const openssl::RsaKey& key = ReferenceKey(GetParam());
    const Bytes piece = Pattern(8, 9);
    // A PKCS#1 type-1 layout is encrypted without padding, so opening it finds the wrong block
    // type. Its length is k() - 17, plus the 00 byte and the 16-byte key, which is exactly k().
    const Bytes type1 = [&] {  // a signature block around a 16-byte key
        Bytes b{0x00, 0x01};
        b.resize(k() - 17, 0xFF);
        b.push_back(0x00);
        const Bytes key16 = Pattern(16, 3);
        b.insert(b.end(), key16.begin(), key16.end());
        return b;
    }();
    auto block_of = [&](ByteView plain) { return BlockFor(openssl::Rsa(key.pkey.get(), plain, true, RSA_PKCS1_PADDING)); };
    auto open = [&](const Bytes& block) { return Cat({FromHex("80C4000080"), block}); };
    // make leaves a session key set for enciphering. opened leaves one set for deciphering; it is
    // used only in a case that proves the user PIN first.
    auto make = [&] { ASSERT_EQ(SelectFile("0004"), 0x9000); ASSERT_EQ(Sw("80C2400080"), 0x9000); };
    auto opened = [&] {
        ASSERT_EQ(SelectFile("0005"), 0x9000);
        ASSERT_EQ(io_.Sw(open(block_of(Pattern(16, 5)))), 0x9000);
    };
    // select returns a closure, so each case picks its file only after its reset and PIN steps.
    auto select = [&](const char* fid) { return [this, fid] { ASSERT_EQ(SelectFile(fid), 0x9000); }; };
    const auto none = [] {};

    struct Case {
        std::string what;
        std::function<void()> before;
        bool pin;
        Bytes apdu;
        uint16_t sw;
    };
    std::vector<Case> cases = {
        {"piece without a session key", none, true, Apdu("80C60000", piece), 0x6985},
        {"make with the private key file", select("0005"), true, FromHex("80C2400080"), 0x6981},
        {"make with no current EF", none, true, FromHex("80C2400080"), 0x6986},
        {"make: Le 40", select("0004"), false, FromHex("80C2400040"), 0x6700},
        {"make: no Le", select("0004"), false, FromHex("80C24000"), 0x6700},
        {"make: data", select("0004"), false, FromHex("80C240000100"), 0x6700},
        {"make: algorithm 01", select("0004"), false, FromHex("80C2400180"), 0x6A86},
        {"make: P1 00", select("0004"), false, FromHex("80C2000080"), 0x6A86},
        {"open with the public key file", select("0004"), true, open(block_of(Pattern(16, 5))), 0x6981},
        {"open without the user PIN", select("0005"), false, open(block_of(Pattern(16, 5))), 0x6982},
        {"open: P1 40", select("0005"), true, Cat({FromHex("80C4400080"), block_of(Pattern(16, 5))}), 0x6A86},
        {"open: algorithm 01", select("0005"), true, Cat({FromHex("80C4000180"), block_of(Pattern(16, 5))}), 0x6A86},
        {"open: block of 64 bytes", select("0005"), true, Apdu("80C40000", Pattern(64, 1)), 0x6700},
        {"open: block of the signature type", select("0005"), true,
         open(BlockFor(openssl::Rsa(key.pkey.get(), type1, true, RSA_NO_PADDING))), 0x6A80},
        {"open: a 15-byte key", select("0005"), true, open(block_of(Pattern(15, 5))), 0x6A80},
        {"open: a 17-byte key", select("0005"), true, open(block_of(Pattern(17, 5))), 0x6A80},
        {"open: block equal to the modulus", select("0005"), true, open(BlockFor(key.modulus)), 0x6A80},
        {"decipher after make", make, false, Apdu("80C60001", piece), 0x6985},
        {"encipher after open", opened, true, Apdu("80C60000", piece), 0x6985},
        {"piece of 12 bytes", make, false, Apdu("80C60000", Pattern(12, 1)), 0x6700},
        {"empty piece", make, false, FromHex("80C6000000"), 0x6700},
        {"piece P2 02", make, false, Apdu("80C60002", piece), 0x6A86},
        {"piece P1 01", make, false, Apdu("80C60100", piece), 0x6A86},
        {"key in clear of 15 bytes", none, false, Apdu("80C68100", Pattern(15, 1)), 0x6700},
        {"key in clear, P2 01", none, false, Apdu("80C68101", Pattern(16, 1)), 0x6A86},
        {"class 00", make, false, Apdu("00C60000", piece), 0x6E00},
    };
    // Only a 512-bit key leaves a high half in the 128-byte block. Setting its last byte makes
    // that half non-zero, which must be refused.
    if (k() == 64) {
        Bytes high_half_set = block_of(Pattern(16, 5));
        high_half_set.back() = 0x01;
        cases.push_back({"open: high half not zero", select("0005"), true, open(high_half_set), 0x6A80});
    }
    for (const Case& c : cases) {
        // Each case starts from a reset card with ADF1 selected, so no session key or current EF
        // carries over from the previous case.
        Reset();
        ASSERT_EQ(Sw("00A4000002ADF1"), 0x9000);
        // The user PIN is proven before the case's setup runs, so setups such as opened can open a
        // block.
        if (c.pin) {
            ASSERT_EQ(ProveUser(), 0x9000);
        }
        c.before();
        EXPECT_EQ(io_.Sw(c.apdu), c.sw) << c.what;
    }
}

// A session key lasts until reset, the next key command, a refused piece or a change of
// DF; selecting another file of the same DF keeps it.
TEST_P(CardEnvelopeTest, LifeOfASessionKey) {
    const Bytes piece = Pattern(16, 2);
    auto make = [&] {
        ASSERT_EQ(SelectFile("0004"), 0x9000);
        ASSERT_EQ(Sw("80C2400080"), 0x9000);
    };
    auto encipher = [&] { return io_.Sw(Apdu("80C60000", piece)); };
    struct Step {
        std::string what;
        std::function<void()> between;
        uint16_t sw;
    };
    // The first two events keep the key. Every other event ends it, so the second encipher gets
    // 6985.
    const Step steps[] = {
        {"another file of the DF", [&] { ASSERT_EQ(SelectFile("0005"), 0x9000); }, 0x9000},
        {"other commands", [&] { ASSERT_EQ(Sw("0084000008"), 0x9000); ASSERT_EQ(Sw("80F0000000"), 0x9000); }, 0x9000},
        {"reset", [&] { Reset(); }, 0x6985},
        {"the MF and back", [&] { ASSERT_EQ(Sw("00A40000023F00"), 0x9000); ASSERT_EQ(Sw("00A4000002ADF1"), 0x9000); },
         0x6985},
        {"a refused piece", [&] { ASSERT_EQ(io_.Sw(Apdu("80C60000", Pattern(4, 0))), 0x6700); }, 0x6985},
        {"a refused make", [&] { ASSERT_EQ(Sw("80C2400040"), 0x6700); }, 0x6985},
        {"a refused open", [&] { ASSERT_EQ(io_.Sw(Cat({FromHex("80C4000080"), Bytes(kKeyBlock, 0)})), 0x6981); },
         0x6985},
        {"a refused key in clear", [&] { ASSERT_EQ(io_.Sw(Apdu("80C68100", Pattern(8, 0))), 0x6700); }, 0x6985},
    };
    // Each step makes a key and checks that it works before the event, so a later 6985 comes from
    // that event alone.
    for (const Step& s : steps) {
        Reset();
        ASSERT_EQ(Sw("00A4000002ADF1"), 0x9000);
        make();
        ASSERT_EQ(encipher(), 0x9000) << s.what;
        s.between();
        EXPECT_EQ(encipher(), s.sw) << s.what;
    }
}

INSTANTIATE_TEST_SUITE_P(KeySizes, CardEnvelopeTest, ::testing::Values(512u, 1024u),
                         [](const auto& info) { return "Rsa" + std::to_string(info.param); });

// 80 C6 81 00: a session key given in clear starts a chain from a zero IV; its first
// piece fixes the direction.
TEST_F(CardTest, SessionKeyInClear) {
    const Bytes key = Pattern(16, 0x21);
    const Bytes data = Pattern(48, 0x11);
    const Bytes expected = TripleDesCbc(key, data, true);
    auto run = [&](uint8_t direction, ByteView in) {
        Bytes out;
        // The pieces grow by 8 each time (8, 16, 24) and total the 48 bytes. Each piece's length
        // is also its Lc.
        for (size_t at = 0, n = 8; at < in.size(); at += n, n += 8) {
            const CardResponse r =
                io_.Exchange(Cat({Bytes{0x80, 0xC6, 0x00, direction, static_cast<uint8_t>(n)}, in.subspan(at, n)}));
            EXPECT_EQ(r.sw, 0x9000);
            out.insert(out.end(), r.data.data(), r.data.data() + r.data.size());
        }
        return out;
    };
    const std::string set_key = "80C6810010" + Hex(key);
    // A key in clear is answered 9000 with no data.
    EXPECT_EQ(Answer(set_key), "9000");
    EXPECT_EQ(Hex(run(0x00, data)), Hex(expected));  // pieces of 8, 16 and 24 bytes
    EXPECT_EQ(Sw("80C6000108" + std::string(16, '0')), 0x6985);  // the chain enciphers
    EXPECT_EQ(Sw("80C6000008" + std::string(16, '0')), 0x6985);  // ended by the refusal
    // Setting the key again restarts the chain from a zero IV, so the chain can now run in the
    // other direction.
    EXPECT_EQ(Answer(set_key), "9000");
    EXPECT_EQ(Hex(run(0x01, expected)), Hex(data));
}

}  // namespace
}  // namespace qx::token::testing
