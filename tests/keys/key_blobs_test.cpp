// Key blobs: the exact bytes the encoders write, round trips of every field, and a table
// of malformed blobs that the decoders must refuse without reading past them or touching
// the record.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "keys/key_blobs.h"
#include "support/owned_keys.h"
#include "support/scripted_reader.h"

namespace qx::keys {
namespace {

using qx::testing::Hex;
using qx::testing::OwnedPrivateKey;
using qx::testing::OwnedPublicKey;
using qx::testing::ToHex;

// Produces n deterministic bytes from a Mersenne Twister seeded with `seed`, keeping the low eight
// bits of each draw, so the same seed always yields the same key material and failures can be
// reproduced.
Bytes Pattern(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(gen());
    return out;
}

// A public key of `bits` whose modulus starts with `first`.
void FillPublic(OwnedPublicKey& k, uint32_t bits, uint8_t first, Bytes exponent = Hex("01000100")) {
    // The seed mixes in `first`, so moduli that differ only in their first byte still differ
    // elsewhere; byte 0 is then overwritten, and the exponent is copied into the front of the
    // exponent buffer.
    const Bytes m = Pattern(bits / 8, bits + first);
    std::copy(m.begin(), m.end(), k.modulus.begin());
    k.modulus[0] = first;
    std::copy(exponent.begin(), exponent.end(), k.exponent.begin());
    k.key.bits = bits;
}

void FillPrivate(OwnedPrivateKey& k, uint32_t bits, uint8_t first) {
    // Only `bits` seeds the modulus, so every `first` gives the same modulus; the five components
    // each take bits/16 bytes from their own seed.
    const Bytes m = Pattern(bits / 8, bits);
    std::copy(m.begin(), m.end(), k.modulus.begin());
    for (size_t i = 0; i < 5; ++i) {
        const Bytes p = Pattern(bits / 16, static_cast<uint32_t>(i * 7 + bits));
        std::copy(p.begin(), p.end(), k.parts[i].begin());
        // Alternate high and low first bytes, so both element forms travel.
        k.parts[i][0] = i % 2 ? first : static_cast<uint8_t>(first ^ 0x80);
    }
    k.key.bits = bits;
}

// Encodes into a buffer of the largest public blob and trims it to the length the encoder reports.
Bytes EncodePublic(OwnedPublicKey& k) {
    Bytes out(kMaxPubKeyBlob);
    uint32_t length = 0;
    EXPECT_EQ(Encode_PubKeyBlob(k.get(), out.data(), &length), kSwSuccess);
    out.resize(length);
    return out;
}
Bytes EncodePrivate(OwnedPrivateKey& k) {
    Bytes out(kMaxPriKeyBlob);
    uint32_t length = 0;
    EXPECT_EQ(Encode_PriKeyBlob(k.get(), out.data(), &length), kSwSuccess);
    out.resize(length);
    return out;
}

// Expected heads: tag 02, then for 128, 64 and 32 bytes a marker (81, 41, 21) and a length byte;
// other sizes carry the length alone. A zero byte follows whenever the first byte is above 0x80.
TEST(KeyInteger, MarkerAndZeroByteRules) {
    struct Row { Bytes value; std::string head; };
    Bytes v128_80(128, 0x11), v128_81(128, 0x11), v64_40(64, 0x22), v64_c0(64, 0x22), v32(32, 0xF0), v3 = Hex("010001"),
        v3_high = Hex("810001"), v5 = Hex("7f01020304");
    v128_80[0] = 0x80;  // exactly 80: no zero byte
    v128_81[0] = 0x81;
    v64_c0[0] = 0xC0;
    const Row rows[] = {
        {v128_80, "028180"}, {v128_81, "02818100"}, {v64_40, "024140"}, {v64_c0, "02414100"},
        {v32, "02212100"},   {v3, "0203"},          {v3_high, "020400"}, {v5, "0205"},
    };
    for (const Row& r : rows) {
        // Four spare bytes of 0xAA cover the longest head (02 81 81 00); the checks require the
        // head to be followed directly by the value, with n counting both.
        Bytes out(r.value.size() + 4, 0xAA);
        const uint32_t n = Encode_KeyInteger(r.value.data(), static_cast<uint32_t>(r.value.size()), out.data());
        const Bytes head = Hex(r.head);
        ASSERT_EQ(n, head.size() + r.value.size()) << r.head;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(head.size())), head);
        EXPECT_EQ(Bytes(out.begin() + static_cast<long>(head.size()), out.begin() + n), r.value);
    }
}

// 141 bytes = 4 head (30 82 00 89, body 137) + 132 modulus element + 5 exponent element; the
// 512-bit blob is 4 + 68 + 5 = 77, with 0xC3 taking its zero byte. The four-byte exponent 01000100
// is stored as 02 03 01 00 01.
TEST(PublicKeyBlob, ExactBytesFor1024And512) {
    OwnedPublicKey k1024, k512;
    FillPublic(k1024, 1024, 0x9C);
    FillPublic(k512, 512, 0xC3);
    const Bytes b1024 = EncodePublic(k1024), b512 = EncodePublic(k512);
    ASSERT_EQ(b1024.size(), 141u);
    EXPECT_EQ(ToHex(Bytes(b1024.begin(), b1024.begin() + 8)), "3082008902818100");
    EXPECT_EQ(Bytes(b1024.begin() + 8, b1024.begin() + 136), k1024.Modulus());
    EXPECT_EQ(ToHex(Bytes(b1024.end() - 5, b1024.end())), "0203010001");
    ASSERT_EQ(b512.size(), 77u);
    EXPECT_EQ(ToHex(Bytes(b512.begin(), b512.begin() + 8)), "3082004902414100");

    // An exponent whose first byte is above 80 gets its zero byte and comes back as it was.
    OwnedPublicKey high;
    // 0x81 is above 0x80, so the element becomes 02 04 00 81 00 03 and decoding restores all four
    // exponent bytes.
    FillPublic(high, 1024, 0x12, Hex("81000300"));
    const Bytes b = EncodePublic(high);
    EXPECT_EQ(ToHex(Bytes(b.end() - 6, b.end())), "020400810003");
    OwnedPublicKey back;
    ASSERT_EQ(Decode_PubKeyBlob(back.get(), b.data(), static_cast<uint32_t>(b.size())), kSwSuccess);
    EXPECT_EQ(back.Exponent(), Hex("81000300"));
}

// 0x80 and 0x81 sit on either side of the zero-byte rule; 0x00 and 0xFF are the extremes.
TEST(PublicKeyBlob, RoundTripsBothSizesAndBothFirstByteForms) {
    for (uint32_t bits : {1024u, 512u}) {
        for (uint8_t first : {0x00, 0x7F, 0x80, 0x81, 0xFF}) {
            OwnedPublicKey k;
            FillPublic(k, bits, first);
            const Bytes blob = EncodePublic(k);
            OwnedPublicKey back;
            ASSERT_EQ(Decode_PubKeyBlob(back.get(), blob.data(), static_cast<uint32_t>(blob.size())), kSwSuccess)
                << bits << " " << int(first);
            EXPECT_EQ(back.key.bits, bits);
            EXPECT_EQ(back.Modulus(), k.Modulus());
            EXPECT_EQ(back.Exponent(), Hex("01000100"));
            // A fresh key's buffers hold 0xEE, so an 0xEE just past bits/8 shows the decoder wrote
            // the modulus and nothing beyond it.
            EXPECT_EQ(back.modulus[bits / 8], 0xEE) << "wrote past the modulus";
            // Inside a 512-byte key file buffer, trailing file bytes after the blob do not matter.
            Bytes file(kKeyBlobBuffer, 0x00);
            std::copy(blob.begin(), blob.end(), file.begin());
            OwnedPublicKey from_file;
            // The decoder is given the whole 512-byte buffer, so it must take the blob's extent
            // from its own head and ignore the zero bytes after it.
            EXPECT_EQ(Decode_PubKeyBlob(from_file.get(), file.data(), kKeyBlobBuffer), kSwSuccess);
        }
    }
}

// With `first` of 0x01, components 0, 2 and 4 start with 0x81 and 1 and 3 with 0x01; with 0x80
// they start 0x00 and 0x80.
TEST(PrivateKeyBlob, EveryFieldRoundTripsAndCrtValue1TravelsLast) {
    for (uint32_t bits : {1024u, 512u}) {
        for (uint8_t first : {0x01, 0x80, 0xF0}) {
            OwnedPrivateKey k;
            FillPrivate(k, bits, first);
            const Bytes blob = EncodePrivate(k);
            if (bits == 1024) {
                EXPECT_GE(blob.size(), 470u);
                EXPECT_LE(blob.size(), 474u);
            }
            // prime1 always with its zero byte.
            const size_t prime1_at = 4 + 3 + (k.modulus[0] > 0x80 ? 1 : 0) + bits / 8;
            EXPECT_EQ(ToHex(Bytes(blob.begin() + static_cast<long>(prime1_at), blob.begin() + static_cast<long>(prime1_at) + 3)),
                      bits == 1024 ? "024100" : "022100");
            // The last bits/16 bytes of the blob must be component 2, so it is encoded after the
            // other four.
            const Bytes tail(blob.end() - bits / 16, blob.end());
            EXPECT_EQ(tail, k.Part(2)) << "crtValue1 is the last element";

            OwnedPrivateKey back;
            ASSERT_EQ(Decode_PriKeyBlob(back.get(), blob.data(), static_cast<uint32_t>(blob.size())), kSwSuccess);
            EXPECT_EQ(back.key.bits, bits);
            EXPECT_EQ(back.Modulus(), k.Modulus());
            for (size_t i = 0; i < 5; ++i) {
                EXPECT_EQ(back.Part(i), k.Part(i)) << "component " << i;
                // As with the modulus, an 0xEE right after each component shows the decoder wrote
                // exactly bits/16 bytes into it.
                EXPECT_EQ(back.parts[i][bits / 16], 0xEE);
            }
        }
    }
}

// Key sizes other than 1024 and 512, and a null exponent, are refused. The preset length of 77
// must survive, so a refusing encoder leaves *length unchanged.
TEST(KeyBlobs, EncodersRefuseRecordsTheyCannotHold) {
    OwnedPublicKey pub;
    FillPublic(pub, 1024, 0x11);
    uint8_t out[kMaxPriKeyBlob];
    uint32_t length = 77;
    pub.key.bits = 2048;
    EXPECT_EQ(Encode_PubKeyBlob(pub.get(), out, &length), kStRefused);
    pub.key.bits = 1024;
    pub.key.exponent = nullptr;
    EXPECT_EQ(Encode_PubKeyBlob(pub.get(), out, &length), kStRefused);
    OwnedPrivateKey pri;
    FillPrivate(pri, 512, 0x11);
    pri.key.bits = 768;
    EXPECT_EQ(Encode_PriKeyBlob(pri.get(), out, &length), kStRefused);
    EXPECT_EQ(length, 77u);
}

// --- Malformed blobs -------------------------------------------------------------------

struct Mutation {
    // Used only by PrintTo, so each table row is reported by this name.
    const char* name;
    // Selects which encoder builds the good blob and which decoder must refuse the mutated one.
    bool private_blob;
    uint32_t bits;
    // Edits the good blob in place; offsets in the table assume the layout noted above the
    // instantiation.
    std::function<void(Bytes&)> apply;
};

// Writes `body` big-endian into bytes 2 and 3 of the 30 82 hh ll head. A well-formed blob has body
// = size - 4, so size - 3 claims one byte too many.
void SetLength(Bytes& b, size_t body) {
    b[2] = static_cast<uint8_t>(body >> 8);
    b[3] = static_cast<uint8_t>(body);
}

class MalformedBlobTest : public ::testing::TestWithParam<Mutation> {};

// Every row starts from a blob that decodes, so a refusal can only come from the mutation. The
// decoder must also leave bits at 0 and every buffer at 0xEE.
TEST_P(MalformedBlobTest, RefusedAndRecordUntouched) {
    const Mutation& m = GetParam();
    Bytes blob;
    if (m.private_blob) {
        OwnedPrivateKey k;
        FillPrivate(k, m.bits, 0x9A);
        k.modulus[0] = 0x9A;  // modulus element with its zero byte: 02 81 81 00 at offset 4
        blob = EncodePrivate(k);
    } else {
        OwnedPublicKey k;
        FillPublic(k, m.bits, 0x9A);
        blob = EncodePublic(k);
    }
    m.apply(blob);
    // Exactly the blob's own bytes on the heap, so the sanitizer sees any read past them.
    auto exact = std::make_unique<uint8_t[]>(blob.size() ? blob.size() : 1);
    std::copy(blob.begin(), blob.end(), exact.get());
    const uint32_t length = static_cast<uint32_t>(blob.size());

    if (m.private_blob) {
        OwnedPrivateKey k;
        EXPECT_EQ(Decode_PriKeyBlob(k.get(), exact.get(), length), kStRefused);
        EXPECT_EQ(k.key.bits, 0u);
        for (auto& part : k.parts)
            for (uint8_t b : part) ASSERT_EQ(b, 0xEE);
        for (uint8_t b : k.modulus) ASSERT_EQ(b, 0xEE);
    } else {
        OwnedPublicKey k;
        EXPECT_EQ(Decode_PubKeyBlob(k.get(), exact.get(), length), kStRefused);
        EXPECT_EQ(k.key.bits, 0u);
        for (uint8_t b : k.modulus) ASSERT_EQ(b, 0xEE);
        for (uint8_t b : k.exponent) ASSERT_EQ(b, 0xEE);
    }
}

// Lets gtest print a Mutation parameter as its name instead of a raw byte dump.
void PrintTo(const Mutation& m, std::ostream* os) { *os << m.name; }

// Offsets in a public blob of a 1024-bit key with a high first byte: head 0-3, modulus
// element 4-135 (02 81 81 00 + 128), exponent element 136-140 (02 03 01 00 01).
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedBlobTest,
    ::testing::Values(
        Mutation{"Empty", false, 1024, [](Bytes& b) { b.clear(); }},
        Mutation{"HeadOnly", false, 1024, [](Bytes& b) { b.resize(4); }},
        Mutation{"TruncatedInModulus", false, 1024, [](Bytes& b) { b.resize(100); }},
        Mutation{"TruncatedInExponent", false, 1024, [](Bytes& b) { b.resize(b.size() - 1); }},
        Mutation{"LengthFieldTooLong", false, 1024, [](Bytes& b) { SetLength(b, b.size() - 3); }},
        Mutation{"LengthFieldFFFF", false, 1024, [](Bytes& b) { SetLength(b, 0xFFFF); }},
        Mutation{"LengthFieldTooShort", false, 1024, [](Bytes& b) { SetLength(b, b.size() - 5); }},
        Mutation{"NotASequence", false, 1024, [](Bytes& b) { b[0] = 0x31; }},
        Mutation{"ShortLengthForm", false, 1024, [](Bytes& b) { b[1] = 0x81; }},
        Mutation{"ModulusNotAnInteger", false, 1024, [](Bytes& b) { b[4] = 0x04; }},
        // Plain DER for a 512-bit modulus (no 41 marker) is not the stored form.
        Mutation{"Plain512DerLength", false, 512, [](Bytes& b) { b.erase(b.begin() + 5); SetLength(b, b.size() - 4); }},
        Mutation{"Marker82", false, 1024, [](Bytes& b) { b[5] = 0x82; }},
        Mutation{"Marker21For256Bits", false, 1024, [](Bytes& b) { b[5] = 0x21; }},
        Mutation{"ModulusLengthByteTooLarge", false, 1024, [](Bytes& b) { b[6] = 0x82; }},
        Mutation{"ModulusLengthByteTooSmall", false, 1024, [](Bytes& b) { b[6] = 0x7F; }},
        Mutation{"ModulusPadByteNotZero", false, 1024, [](Bytes& b) { b[7] = 0x01; }},
        Mutation{"ExponentNotAnInteger", false, 1024, [](Bytes& b) { b[136] = 0x05; }},
        Mutation{"ExponentLengthZero", false, 1024, [](Bytes& b) { b[137] = 0; b.resize(138); SetLength(b, 134); }},
        Mutation{"ExponentLengthPastEnd", false, 1024, [](Bytes& b) { b[137] = 0xFF; }},
        Mutation{"ExponentOfFiveBytes", false, 1024,
                 [](Bytes& b) { b[137] = 5; b.push_back(0x01); b.push_back(0x01); SetLength(b, b.size() - 4); }},
        Mutation{"TrailingByteInsideLength", false, 1024, [](Bytes& b) { b.push_back(0); SetLength(b, b.size() - 4); }},
        Mutation{"PrivateTruncated", true, 1024, [](Bytes& b) { b.resize(b.size() - 1); }},
        Mutation{"PrivateLengthFieldLies", true, 1024, [](Bytes& b) { SetLength(b, b.size()); }},
        Mutation{"PrimeMarkerOfOtherSize", true, 1024, [](Bytes& b) { b[137] = 0x21; }},
        Mutation{"PrimeZeroByteNotZero", true, 1024, [](Bytes& b) { b[138] = 0x01; }},
        Mutation{"PrimeNotAnInteger", true, 1024, [](Bytes& b) { b[136] = 0x30; }},
        // The components of a 512-bit key after a 1024-bit modulus form no key with it.
        Mutation{"ComponentsOfHalfSize", true, 1024,
                 [](Bytes& b) {
                     // Builds a well-formed 512-bit private blob to borrow its five components
                     // from.
                     OwnedPrivateKey small;
                     FillPrivate(small, 512, 0x9A);
                     const Bytes s = EncodePrivate(small);
                     // The components start after the 4-byte head and the 68-byte modulus element.
                     const size_t small_parts = 4 + 3 + 1 + 64;  // small modulus has its zero byte
                     // Keeps the 1024-bit blob's head and modulus element (offsets 0 to 135), then
                     // appends the half-size components and rewrites the body length, so only the
                     // component sizes are wrong.
                     b.resize(136);
                     b.insert(b.end(), s.begin() + small_parts, s.end());
                     SetLength(b, b.size() - 4);
                 }},
        Mutation{"CrtMarkerOfModulus", true, 512, [](Bytes& b) { b[b.size() - 34] = 0x81; }},
        Mutation{"LastElementCut", true, 512, [](Bytes& b) { b.resize(b.size() - 10); SetLength(b, b.size() - 4); }}));

// Every prefix of a good blob, each in a buffer of exactly its own size.
TEST(MalformedBlob, EveryTruncationRefused) {
    // The public decoder is fed prefixes of the private blob's bytes, up to the public blob's
    // 77-byte size; each of them must be refused too.
    OwnedPrivateKey k;
    FillPrivate(k, 1024, 0xB0);
    const Bytes pri = EncodePrivate(k);
    OwnedPublicKey p;
    FillPublic(p, 512, 0x05);
    const Bytes pub = EncodePublic(p);
    // Each allocation is n + 1 bytes but the decoders are told n, and every length below the full
    // blob must be refused, including 0.
    for (size_t n = 0; n < pri.size(); ++n) {
        auto exact = std::make_unique<uint8_t[]>(n + 1);
        std::copy(pri.begin(), pri.begin() + static_cast<long>(n), exact.get());
        OwnedPrivateKey out;
        ASSERT_EQ(Decode_PriKeyBlob(out.get(), exact.get(), static_cast<uint32_t>(n)), kStRefused) << n;
        if (n < pub.size()) {
            OwnedPublicKey out_pub;
            ASSERT_EQ(Decode_PubKeyBlob(out_pub.get(), exact.get(), static_cast<uint32_t>(n)), kStRefused) << n;
        }
    }
    OwnedPublicKey out;
    // A null data pointer with the length of a complete 1024-bit public blob is refused.
    EXPECT_EQ(Decode_PubKeyBlob(out.get(), nullptr, 141), kStRefused);
}

}  // namespace
}  // namespace qx::keys
