/*
 * Tests the software block ciphers of CSmart_Key, their split into library calls, and the card's
 * SSF33 and session-key commands. CipherRoundTrip runs each key case through EnDe_Software or
 * RC2_EnDe and compares the results with an OpenSSL reference. Canary bytes catch writes past the
 * output. CallsTest wraps the triple-DES maths routines in a recording routine, so the call sizes,
 * chained IVs and failure handling of EncryptInCalls and DecryptInCalls can be checked.
 * CardCipherTest scripts the reader's answers and checks the exact APDUs sent and what reaches the
 * caller's buffer.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "crypto/cipher_calls.h"
#include "crypto/openssl_reference.h"
#include "platform/maths/maths.h"
#include "support/reader_fixture.h"

namespace qx::testing {
namespace {

using reference::Algo;

// Gives deterministic data in which byte i is start + 7*i modulo 256. For example, Counting(3,
// 0x31) gives 31 38 3F.
Bytes Counting(size_t n, uint8_t start = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + 7 * i);
    return b;
}

// The label names the generated test. key_length picks DES (8), two- or three-key triple DES (16,
// 24), or one of the RC2 lengths.
struct KeyCase {
    std::string label;
    Algo algo;
    size_t key_length;
};

// --- Round trips through the public methods, checked against OpenSSL ----------------------

class CipherRoundTrip : public ::testing::TestWithParam<KeyCase> {
protected:
    // RC2 cases go to RC2_EnDe and all others to EnDe_Software. As the tests use them, direction 0
    // encrypts and 1 decrypts. Mode 0 is ECB, and mode 1 is CBC with an 8-byte IV leading the
    // input.
    uint16_t Run(int16_t direction, ByteView in, Bytes& out, uint32_t& out_length, int16_t mode) {
        const KeyCase& c = GetParam();
        const Bytes key = Counting(c.key_length, 0x31);
        // Room for exactly what the worker may write, then a canary.
        const size_t room = mode == 1 ? in.size() - 8 : in.size();
        // The output carries 16 bytes of 0xCC past room. In CBC the IV is not output, so an input
        // of 8 + 256 bytes gives a room of 256.
        out.assign(room + 16, 0xCC);
        // All ones, so a test can tell whether the worker wrote the length at all.
        out_length = 0xFFFFFFFF;
        const uint16_t sw =
            c.algo == Algo::kRc2
                ? key_.RC2_EnDe(direction, key.data(), static_cast<int32_t>(key.size()), in.data(),
                                static_cast<uint32_t>(in.size()), out.data(), &out_length, mode)
                : key_.EnDe_Software(direction, key.data(), static_cast<int32_t>(key.size()), in.data(),
                                     static_cast<uint32_t>(in.size()), out.data(), &out_length, mode);
        // Every canary byte must survive, or the worker wrote past what it reported.
        for (size_t i = room; i < out.size(); ++i) EXPECT_EQ(out[i], 0xCC) << "written past the output at " << i;
        return sw;
    }
    Bytes Key() const { return Counting(GetParam().key_length, 0x31); }

    CSmart_Key key_;
};

// The sizes straddle multiples of the 256-byte call size, and the empty input must succeed with
// zero length.
TEST_P(CipherRoundTrip, EcbAcrossTheCallBoundary) {
    for (size_t n : {0u, 8u, 248u, 256u, 264u, 504u, 512u, 1000u}) {
        const Bytes plain = Counting(n, 0x11);
        Bytes cipher, back;
        uint32_t cipher_length = 0, back_length = 0;
        ASSERT_EQ(Run(0, plain, cipher, cipher_length, 0), kSwSuccess) << n;
        ASSERT_EQ(cipher_length, n);
        // Only the first n bytes are the result, so this drops the canary tail before the
        // comparison.
        cipher.resize(n);
        EXPECT_EQ(cipher, reference::Cipher(GetParam().algo, Key(), {}, plain, true)) << n;
        ASSERT_EQ(Run(1, cipher, back, back_length, 0), kSwSuccess) << n;
        ASSERT_EQ(back_length, n);
        back.resize(n);
        EXPECT_EQ(back, plain) << n;
    }
}

// Our chaining over several library calls is plain CBC: OpenSSL decrypts it in one go.
TEST_P(CipherRoundTrip, CbcAcrossTheCallBoundary) {
    const Bytes iv = Hex("F0E1D2C3B4A59687");
    // Each CallsTest call carries 8 IV bytes and 248 data bytes, so 496 is two full calls and 504
    // or 1000 end in a short one.
    for (size_t n : {8u, 16u, 248u, 256u, 496u, 504u, 992u, 1000u}) {
        Bytes in = iv;
        const Bytes plain = Counting(n, 0x22);
        in.insert(in.end(), plain.begin(), plain.end());
        Bytes cipher, back;
        uint32_t cipher_length = 0, back_length = 0;
        ASSERT_EQ(Run(0, in, cipher, cipher_length, 1), kSwSuccess) << n;
        ASSERT_EQ(cipher_length, n);
        cipher.resize(n);
        // OpenSSL decrypts the whole text in one call. It only matches if every call after the
        // first used the previous cipher block as its IV.
        EXPECT_EQ(reference::Cipher(GetParam().algo, Key(), iv, cipher, false), plain) << n;

        Bytes cipher_in = iv;
        cipher_in.insert(cipher_in.end(), cipher.begin(), cipher.end());
        ASSERT_EQ(Run(1, cipher_in, back, back_length, 1), kSwSuccess) << n;
        ASSERT_EQ(back_length, n);
        back.resize(n);
        EXPECT_EQ(back, plain) << n;
    }
}

// Partial blocks are refused in both modes before anything is written. That includes 255 and 257
// bytes, which sit next to a call boundary.
TEST_P(CipherRoundTrip, EncryptionRefusesPartialBlocks) {
    const Bytes iv(8, 0x00);
    for (size_t n : {1u, 20u, 255u, 257u}) {
        Bytes out;
        uint32_t length = 0;
        EXPECT_EQ(Run(0, Counting(n), out, length, 0), kStRefused) << n;
        // Encryption refusals leave the caller's length untouched.
        EXPECT_EQ(length, 0xFFFFFFFFu) << "output length written on refusal";
        Bytes in = iv;
        const Bytes data = Counting(n);
        in.insert(in.end(), data.begin(), data.end());
        EXPECT_EQ(Run(0, in, out, length, 1), kStRefused) << n;
    }
    Bytes out;
    uint32_t length = 0;
    // 15 bytes in CBC are an IV plus 7 bytes, less than one block.
    EXPECT_EQ(Run(0, Counting(15), out, length, 1), kStRefused);  // CBC needs IV + one block
    EXPECT_EQ(Run(1, Counting(15), out, length, 1), kStRefused);
    // This decryption refusal sets the length to 0, unlike the encryption refusals above.
    EXPECT_EQ(length, 0u);
}

// Mode 2, mode -1 and direction 2 are each outside the accepted values.
TEST_P(CipherRoundTrip, UnknownModeAndDirectionAreRefused) {
    const Bytes in = Counting(16);
    Bytes out;
    uint32_t length = 0;
    EXPECT_EQ(Run(0, in, out, length, 2), kStRefused);
    EXPECT_EQ(Run(1, in, out, length, -1), kStRefused);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(Run(2, in, out, length, 0), kStRefused);
    // The refusal is also stored in m_Status, which is read through the KeyAccess member pointer.
    EXPECT_EQ(key_.*KeyAccess::m_Status, kStRefused);
}

// The lambda makes each label the test's name suffix.
INSTANTIATE_TEST_SUITE_P(Keys, CipherRoundTrip,
                         ::testing::Values(KeyCase{"Des", Algo::kDes, 8}, KeyCase{"TwoKeyTripleDes", Algo::kTripleDes, 16},
                                           KeyCase{"ThreeKeyTripleDes", Algo::kTripleDes, 24},
                                           KeyCase{"Rc2Key5", Algo::kRc2, 5}, KeyCase{"Rc2Key8", Algo::kRc2, 8},
                                           KeyCase{"Rc2Key16", Algo::kRc2, 16}),
                         [](const auto& info) { return info.param.label; });

// As the cases show, EnDe_Software refuses key lengths 0, 5, 7, 12 and 32. RC2_EnDe takes 5 but
// refuses 0, 4 and 24.
TEST(CipherKeys, EachFamilyAcceptsItsOwnKeyLengths) {
    CSmart_Key key;
    const Bytes k = Counting(24, 1), in = Counting(16);
    uint8_t out[16];
    uint32_t length = 0;
    EXPECT_EQ(key.RC2_EnDe(0, k.data(), 5, in.data(), 16, out, &length, 0), kSwSuccess);
    EXPECT_EQ(key.EnDe_Software(0, k.data(), 5, in.data(), 16, out, &length, 0), kStRefused);
    for (int32_t bad : {0, 7, 12, 32}) {
        EXPECT_EQ(key.EnDe_Software(0, k.data(), bad, in.data(), 16, out, &length, 0), kStRefused) << bad;
        EXPECT_EQ(key.EnDe_Software(1, k.data(), bad, in.data(), 16, out, &length, 0), kStRefused) << bad;
    }
    for (int32_t bad : {0, 4, 24}) EXPECT_EQ(key.RC2_EnDe(0, k.data(), bad, in.data(), 16, out, &length, 0), kStRefused);
    // An empty input with a bad key is refused as well, not reported as done.
    EXPECT_EQ(key.EnDe_Software(0, k.data(), 5, in.data(), 0, out, &length, 0), kStRefused);
    // A null key or a null output buffer is refused before any work is done.
    EXPECT_EQ(key.EnDe_Software(0, nullptr, 8, in.data(), 16, out, &length, 0), kStRefused);
    EXPECT_EQ(key.EnDe_Software(0, k.data(), 8, in.data(), 16, nullptr, &length, 0), kStRefused);
}

// The buffer holds an 8-byte IV and then 600 data bytes. Writing to buffer + 8 overwrites the data
// in place, and decrypting the same way must restore every byte, IV included.
TEST(CipherInPlace, OutputMayBeTheInputBuffer) {
    CSmart_Key key;
    const Bytes k = Counting(16, 9);
    Bytes buffer = Counting(8 + 600, 3);
    const Bytes original = buffer;
    uint32_t length = 0;
    ASSERT_EQ(key.EnDe_Software(0, k.data(), 16, buffer.data(), 608, buffer.data() + 8, &length, 1), kSwSuccess);
    ASSERT_EQ(key.EnDe_Software(1, k.data(), 16, buffer.data(), 608, buffer.data() + 8, &length, 1), kSwSuccess);
    EXPECT_EQ(buffer, original);
}

// --- Library calls, observed through a counting routine -------------------------------------

struct Call {
    // The bytes handed to one routine call.
    Bytes input;
    // The value *out_len held when the routine was called.
    uint32_t capacity;
};

class CallsTest : public ::testing::Test {
protected:
    // Records each call, then fails the fail_at_-th call (counted from 1) with kMathFailure. A
    // fail_at_ of 0 fails none. All other calls go to the real triple-DES maths.
    cipher::Routine Counting3Des(bool encrypt) {
        return [this, encrypt](const uint8_t* in, uint32_t in_len, const uint8_t* key, uint32_t key_len,
                               int16_t mode, uint8_t* out, uint32_t* out_len) -> uint16_t {
            calls_.push_back({Bytes(in, in + in_len), *out_len});
            if (fail_at_ && calls_.size() == fail_at_) return kMathFailure;
            return encrypt ? MathTripleDesEncrypt(in, in_len, key, key_len, mode, out, out_len)
                           : MathTripleDesDecrypt(in, in_len, key, key_len, mode, out, out_len);
        };
    }
    // The input length of each recorded call, in order.
    std::vector<size_t> Sizes() const {
        std::vector<size_t> s;
        for (const auto& c : calls_) s.push_back(c.input.size());
        return s;
    }

    const Bytes key_ = Hex("00112233445566778899AABBCCDDEEFF");
    std::vector<Call> calls_;
    size_t fail_at_ = 0;
};

// 512 ECB bytes split into two calls of 256 in each direction.
TEST_F(CallsTest, Ecb512IsTwoCallsBothWays) {
    const Bytes plain = Counting(512);
    Bytes cipher(512), back(512);
    uint32_t length = 0;
    ASSERT_EQ(cipher::EncryptInCalls(Counting3Des(true), key_, plain, cipher.data(), &length, 0), kSwSuccess);
    EXPECT_EQ(Sizes(), (std::vector<size_t>{256, 256}));
    calls_.clear();
    ASSERT_EQ(cipher::DecryptInCalls(Counting3Des(false), key_, cipher, back.data(), &length, 0), kSwSuccess);
    EXPECT_EQ(Sizes(), (std::vector<size_t>{256, 256}));
    EXPECT_EQ(back, plain);
}

// Each CBC call starts with its IV. The second call's IV is cipher bytes 240 to 247, the last
// block the first call produced. It is followed by plain bytes 248 to 495.
TEST_F(CallsTest, CbcCallsCarryTheLastCipherBlockAsIv) {
    Bytes in = Hex("0102030405060708");
    const Bytes plain = Counting(496);
    in.insert(in.end(), plain.begin(), plain.end());
    Bytes cipher(496), back(496);
    uint32_t length = 0;
    ASSERT_EQ(cipher::EncryptInCalls(Counting3Des(true), key_, in, cipher.data(), &length, 1), kSwSuccess);
    ASSERT_EQ(Sizes(), (std::vector<size_t>{256, 256}));
    EXPECT_EQ(Bytes(calls_[0].input.begin(), calls_[0].input.begin() + 8), Hex("0102030405060708"));
    EXPECT_EQ(Bytes(calls_[1].input.begin(), calls_[1].input.begin() + 8),
              Bytes(cipher.begin() + 240, cipher.begin() + 248));
    EXPECT_EQ(Bytes(calls_[1].input.begin() + 8, calls_[1].input.end()), Bytes(plain.begin() + 248, plain.end()));

    Bytes cipher_in = Hex("0102030405060708");
    cipher_in.insert(cipher_in.end(), cipher.begin(), cipher.end());
    calls_.clear();
    ASSERT_EQ(cipher::DecryptInCalls(Counting3Des(false), key_, cipher_in, back.data(), &length, 1), kSwSuccess);
    ASSERT_EQ(Sizes(), (std::vector<size_t>{256, 256}));
    EXPECT_EQ(Bytes(calls_[1].input.begin(), calls_[1].input.begin() + 8),
              Bytes(cipher.begin() + 240, cipher.begin() + 248));
    EXPECT_EQ(back, plain);
}

// 8 + 248 bytes fit one 256-byte call. 8 + 250 bytes leave 2 bytes over, which go out as a 10-byte
// call: a chained IV plus the 2 bytes. 768 ECB bytes make three calls.
TEST_F(CallsTest, DecryptionKeepsAFullLastCallOfItsOwn) {
    Bytes out(1000);
    uint32_t length = 0;
    cipher::DecryptInCalls(Counting3Des(false), key_, Counting(8 + 248), out.data(), &length, 1);
    EXPECT_EQ(Sizes(), (std::vector<size_t>{256}));
    calls_.clear();
    cipher::DecryptInCalls(Counting3Des(false), key_, Counting(8 + 250), out.data(), &length, 1);
    EXPECT_EQ(Sizes(), (std::vector<size_t>{256, 10}));
    calls_.clear();
    cipher::DecryptInCalls(Counting3Des(false), key_, Counting(768), out.data(), &length, 0);
    EXPECT_EQ(Sizes(), (std::vector<size_t>{256, 256, 256}));
}

// Encryption refuses 20 ECB bytes before any call and keeps the length at 77. Decryption passes
// all 20 bytes to one call with a capacity of 20 and reports the library's status.
TEST_F(CallsTest, Ecb20IsRefusedForEncryptionAndOneCallForDecryption) {
    Bytes out(64, 0xCC);
    uint32_t length = 77;
    EXPECT_EQ(cipher::EncryptInCalls(Counting3Des(true), key_, Counting(20), out.data(), &length, 0), kStRefused);
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(length, 77u);
    const uint16_t sw = cipher::DecryptInCalls(Counting3Des(false), key_, Counting(20), out.data(), &length, 0);
    EXPECT_EQ(Sizes(), (std::vector<size_t>{20}));
    EXPECT_EQ(calls_[0].capacity, 20u);
    EXPECT_EQ(sw, kMathBadInput);  // the library's own refusal of a partial block
    EXPECT_EQ(length, 0u);
}

// A failed call in the middle would leave a hole in the output: stop there, report it.
TEST_F(CallsTest, FirstFailedCallStopsTheRun) {
    Bytes out(1024);
    uint32_t length = 99;
    // The second call fails. Encryption stops there and keeps the length at 99, while decryption
    // stops and sets it to 0.
    fail_at_ = 2;
    EXPECT_EQ(cipher::EncryptInCalls(Counting3Des(true), key_, Counting(1024), out.data(), &length, 0), kMathFailure);
    EXPECT_EQ(calls_.size(), 2u);
    EXPECT_EQ(length, 99u);
    calls_.clear();
    EXPECT_EQ(cipher::DecryptInCalls(Counting3Des(false), key_, Counting(1024), out.data(), &length, 0), kMathFailure);
    EXPECT_EQ(calls_.size(), 2u);
    EXPECT_EQ(length, 0u);
}

// An empty ECB input succeeds with length 0 in both directions without calling the routine.
TEST_F(CallsTest, EmptyEcbInputMakesNoCall) {
    uint8_t out[1];
    uint32_t length = 5;
    EXPECT_EQ(cipher::EncryptInCalls(Counting3Des(true), key_, {}, out, &length, 0), kSwSuccess);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(cipher::DecryptInCalls(Counting3Des(false), key_, {}, out, &length, 0), kSwSuccess);
    EXPECT_TRUE(calls_.empty());
}

// --- The card's own cipher and session keys ---------------------------------------------------

class CardCipherTest : public ScriptedReaderTest {
protected:
    // Connects the card through the scripted reader and fills the output with 0xCC canaries.
    void SetUp() override {
        ScriptedReaderTest::SetUp();
        ConnectCard(key_);
        out_.fill(0xCC);
    }
    // length_ starts at 0xFFFF so that a write, or a reset to 0, shows.
    uint16_t Ssf33(uint8_t op, ByteView key, ByteView in) {
        length_ = 0xFFFF;
        return key_.SSF33_EnDe(op, key.data(), static_cast<uint32_t>(key.size()), in.data(),
                               static_cast<uint32_t>(in.size()), out_.data(), &length_);
    }

    CSmart_Key key_;
    const Bytes key16_ = Hex("000102030405060708090A0B0C0D0E0F");
    std::array<uint8_t, 300> out_{};
    uint32_t length_ = 0;
};

TEST_F(CardCipherTest, Ssf33With32Bytes) {
    const Bytes in = Counting(32, 0x40);
    const Bytes answer = Counting(32, 0x90);
    // The header is 80 F3, then the operation as P1 and 00 as P2. Lc is the 16 key bytes plus 32
    // data bytes, which is 0x30, and the key precedes the data.
    reader_->Expect("80 F3 01 00 30" + ToHex(key16_) + ToHex(in), answer, kSwSuccess);
    EXPECT_EQ(Ssf33(0x01, key16_, in), kSwSuccess);
    EXPECT_EQ(length_, 32u);
    EXPECT_EQ(Bytes(out_.begin(), out_.begin() + 32), answer);
    EXPECT_EQ(out_[32], 0xCC);
}

TEST_F(CardCipherTest, Ssf33With240BytesSendsLc00) {
    const Bytes in = Counting(240, 0x40);
    // 16 + 240 = 256 does not fit the one-byte Lc, so 00 is sent. The command is the 5-byte header
    // plus 256 bytes, 261 in all.
    reader_->Expect("80 F3 02 00 00" + ToHex(key16_) + ToHex(in), Counting(240, 1), kSwSuccess);
    EXPECT_EQ(Ssf33(0x02, key16_, in), kSwSuccess);
    ASSERT_EQ(reader_->commands().size(), 1u);
    EXPECT_EQ(reader_->commands()[0].size(), 261u);
    EXPECT_EQ(length_, 240u);
}

TEST_F(CardCipherTest, Ssf33RefusalsSendNothing) {
    // 256 or 20 data bytes, or an 8- or 24-byte key, are refused before any APDU is sent, and the
    // length is set to 0.
    EXPECT_EQ(Ssf33(0x01, key16_, Counting(256)), kStRefused);
    EXPECT_EQ(length_, 0u);
    EXPECT_EQ(Ssf33(0x01, key16_, Counting(20)), kStRefused);
    EXPECT_EQ(Ssf33(0x01, Counting(8), Counting(32)), kStRefused);
    EXPECT_EQ(Ssf33(0x01, Counting(24), Counting(32)), kStRefused);
    EXPECT_TRUE(reader_->commands().empty());
}

TEST_F(CardCipherTest, Ssf33AnswerLongerThanTheInputIsNotWritten) {
    // A 48-byte answer to a 32-byte input is not copied. The card's own status 0x6A80 is returned
    // as it is, with the length set to 0.
    reader_->Then(Counting(48), kSwSuccess);
    EXPECT_EQ(Ssf33(0x01, key16_, Counting(32)), kRdAnswerTooLarge);
    EXPECT_EQ(length_, 0u);
    EXPECT_EQ(out_[0], 0xCC);
    reader_->Then(Counting(32), 0x6A80);
    EXPECT_EQ(Ssf33(0x01, key16_, Counting(32)), 0x6A80);
    EXPECT_EQ(length_, 0u);
}

// The data go as 80 C6 81 00 with Lc equal to their length, and the answer is copied to the
// output. Because Lc is one byte, 255 is the largest length sent. 256, -1 and a null output are
// refused without a command, so only two commands reach the reader.
TEST_F(CardCipherTest, CreateSessionKey) {
    const Bytes data = Counting(16, 0x55);
    reader_->Expect("80 C6 81 00 10" + ToHex(data), Hex("CAFE"), kSwSuccess);
    EXPECT_EQ(key_.Create_SessionKey(data.data(), 16, out_.data()), kSwSuccess);
    EXPECT_EQ(Bytes(out_.begin(), out_.begin() + 2), Hex("CAFE"));

    const Bytes big = Counting(256);
    reader_->Expect("80 C6 81 00 FF" + ToHex({big.data(), 255}), kSwSuccess);
    EXPECT_EQ(key_.Create_SessionKey(big.data(), 255, out_.data()), kSwSuccess);
    EXPECT_EQ(key_.Create_SessionKey(big.data(), 256, out_.data()), kStRefused);
    EXPECT_EQ(key_.Create_SessionKey(big.data(), -1, out_.data()), kStRefused);
    EXPECT_EQ(key_.Create_SessionKey(big.data(), 8, nullptr), kStRefused);
    EXPECT_EQ(reader_->commands().size(), 2u);
}

}  // namespace
}  // namespace qx::testing
