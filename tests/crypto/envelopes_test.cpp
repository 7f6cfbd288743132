// Digital envelopes at the APDU level, against a scripted card whose "cipher" flips bits,
// so that every byte of a piece can be followed: the pieces the library sends for 100 and
// 144 bytes, the zero padding and its removal, the key block's 128 bytes, and the
// answers it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "session/capability_flags.h"
#include "support/reader_fixture.h"

namespace qx::testing {
namespace {

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 11 + 1);
    return out;
}

Bytes Flip(ByteView b) {
    Bytes out(b.begin(), b.end());
    for (auto& x : out) x ^= 0x5A;
    return out;
}

struct EnvelopeCard {
    Bytes property = Hex("111100000011");
    Bytes key_block = Pattern(128, 0x30);
    std::string short_piece;  // a piece command (hex prefix) answered one byte short
    std::vector<std::string> refuse;

    Answer operator()(ByteView c) {
        const std::string hex = ToHex(c);
        for (const auto& prefix : refuse)
            if (hex.rfind(prefix, 0) == 0) return {{}, 0x6A80};
        if (hex == "0084000008") return {Hex("0102030405060708"), kSwSuccess};
        if (hex == "00B09A0006") return {property, kSwSuccess};
        if (hex == "80C2400080") return {key_block, kSwSuccess};
        if (hex.rfind("80C600", 0) == 0 && c.size() > 5) {
            Bytes out = Flip(c.subspan(5));
            if (!short_piece.empty() && hex.rfind(short_piece, 0) == 0) out.pop_back();
            return {out, kSwSuccess};
        }
        return {{}, kSwSuccess};  // SELECT, authentication, VERIFY, 80 C4
    }
};

// The commands of a run without those of the PIN proof (challenge, authentication with
// the PIN key, VERIFY of the internal PIN).
std::vector<std::string> WithoutPinProof(const std::vector<std::string>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands)
        if (c != "0084000008" && c.rfind("00820001", 0) != 0 && c.rfind("00200000", 0) != 0) out.push_back(c);
    return out;
}

class EnvelopesTest : public ScriptedReaderTest {
protected:
    void SetUp() override {
        ScriptedReaderTest::SetUp();
        ConnectCard(key_);  // type I: envelopes on the card
        card_ = std::make_shared<EnvelopeCard>();
        reader_->Otherwise([card = card_](ByteView c) { return (*card)(c); });
        const uint8_t pin[] = {'1', '2', '3', '4'};
        std::copy(std::begin(pin), std::end(pin), key_.*KeyAccess::m_Pin);
        key_.*KeyAccess::m_PinLen = 4;
    }
    uint16_t Status() { return key_.*KeyAccess::m_Status; }

    CSmart_Key key_;
    std::shared_ptr<EnvelopeCard> card_;
};

// 100 bytes: the key command, a 72-byte piece, the last 28 bytes padded to 32.
TEST_F(EnvelopesTest, Seals100BytesAs104) {
    const Bytes data = Pattern(100, 1);
    Bytes padded = data;
    padded.resize(104, 0x00);
    Bytes sealed(104, 0xEE), block(129, 0xEE);
    uint32_t length = 0;
    ASSERT_EQ(key_.Generate_Envelope(data.data(), 100, sealed.data(), &length, block.data()), kSwSuccess);
    EXPECT_EQ(reader_->command_hex(),
              (std::vector<std::string>{"00B09A0006", "00A40000020004", "80C2400080",
                                        "80C6000048" + ToHex(ByteView(padded).first(72)),
                                        "80C6000020" + ToHex(ByteView(padded).subspan(72))}));
    EXPECT_EQ(length, 104u);
    EXPECT_EQ(sealed, Flip(padded));
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 128), card_->key_block);
    EXPECT_EQ(block[128], 0xEE);  // exactly 128 bytes

    // Opening sends one full piece and then the rest, and drops the padding.
    reader_->ClearCalls();
    Bytes opened(104, 0xEE);
    ASSERT_EQ(key_.Open_Envelope(block.data(), sealed.data(), 104, opened.data(), &length), kSwSuccess);
    const std::vector<std::string> commands = reader_->command_hex();
    EXPECT_EQ(WithoutPinProof(commands),
              (std::vector<std::string>{"00B09A0006", "00A40000020005", "80C4000080" + ToHex(card_->key_block),
                                        "80C6000148" + ToHex(ByteView(sealed).first(72)),
                                        "80C6000120" + ToHex(ByteView(sealed).subspan(72))}));
    EXPECT_EQ(commands[1], "0084000008");  // the user PIN is proved before the key file is chosen
    EXPECT_EQ(length, 100u);
    EXPECT_EQ(Bytes(opened.begin(), opened.begin() + 100), data);
}

// 144 bytes are two whole pieces: no padded piece when sealing; when opening, the
// second piece goes as the last one.
TEST_F(EnvelopesTest, Seals144BytesAsTwoPieces) {
    const Bytes data = Pattern(144, 9);
    Bytes sealed(144), block(128);
    uint32_t length = 0;
    ASSERT_EQ(key_.Generate_Envelope(data.data(), 144, sealed.data(), &length, block.data()), kSwSuccess);
    EXPECT_EQ(reader_->command_hex(),
              (std::vector<std::string>{"00B09A0006", "00A40000020004", "80C2400080",
                                        "80C6000048" + ToHex(ByteView(data).first(72)),
                                        "80C6000048" + ToHex(ByteView(data).subspan(72))}));
    EXPECT_EQ(length, 144u);

    reader_->ClearCalls();
    Bytes opened(144);
    ASSERT_EQ(key_.Open_Envelope(block.data(), sealed.data(), 144, opened.data(), &length), kSwSuccess);
    const auto commands = WithoutPinProof(reader_->command_hex());
    ASSERT_EQ(commands.size(), 5u);
    EXPECT_EQ(commands[3].substr(0, 10), "80C6000148");
    EXPECT_EQ(commands[4], "80C6000148" + ToHex(ByteView(sealed).subspan(72)));
    EXPECT_EQ(length, 144u);
    EXPECT_EQ(opened, data);
}

// The zero padding cannot be told from data: trailing zero bytes of the last piece go.
TEST_F(EnvelopesTest, TrailingZeroBytesOfTheLastPieceAreLost) {
    struct Case {
        Bytes data;
        size_t opened;
    };
    Bytes ends_in_zeros = Pattern(100, 2);
    std::fill(ends_in_zeros.end() - 3, ends_in_zeros.end(), 0x00);
    Bytes zero_piece = Pattern(80, 2);  // the last piece (8 bytes) is all zeros
    std::fill(zero_piece.begin() + 72, zero_piece.end(), 0x00);
    zero_piece[71] = 0x00;  // a zero in a full piece stays
    const Case cases[] = {{ends_in_zeros, 97}, {zero_piece, 72}, {Pattern(8, 3), 8}};
    for (const auto& c : cases) {
        Bytes sealed(c.data.size() + 8), block(128), opened(c.data.size() + 8, 0xEE);
        uint32_t sealed_length = 0, length = 0;
        ASSERT_EQ(key_.Generate_Envelope(c.data.data(), static_cast<uint32_t>(c.data.size()), sealed.data(),
                                         &sealed_length, block.data()),
                  kSwSuccess);
        ASSERT_EQ(key_.Open_Envelope(block.data(), sealed.data(), sealed_length, opened.data(), &length), kSwSuccess);
        EXPECT_EQ(length, c.opened);
        EXPECT_EQ(Bytes(opened.begin(), opened.begin() + length),
                  Bytes(c.data.begin(), c.data.begin() + static_cast<ptrdiff_t>(c.opened)));
    }
}

// Without an exchange key there is no envelope: status 0, length 0, no key file chosen.
TEST_F(EnvelopesTest, NoExchangeKeyIsRefused) {
    for (const char* property : {"111100000001", "111100000031"}) {
        card_->property = Hex(property);
        reader_->ClearCalls();
        const Bytes data = Pattern(16, 1);
        Bytes sealed(16), block(128, 0xEE), opened(16);
        uint32_t length = 99;
        EXPECT_EQ(key_.Generate_Envelope(data.data(), 16, sealed.data(), &length, block.data()), kStRefused);
        EXPECT_EQ(length, 0u);
        length = 99;
        EXPECT_EQ(key_.Open_Envelope(block.data(), sealed.data(), 16, opened.data(), &length), kStRefused);
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(reader_->command_hex(), (std::vector<std::string>{"00B09A0006", "00B09A0006"}));
        EXPECT_EQ(block, Bytes(128, 0xEE));
    }
}

// A 512-bit exchange key uses the same key files.
TEST_F(EnvelopesTest, SmallExchangeKeyUsesTheSameFiles) {
    card_->property = Hex("111100000021");
    const Bytes data = Pattern(8, 1);
    Bytes sealed(8), block(128);
    uint32_t length = 0;
    ASSERT_EQ(key_.Generate_Envelope(data.data(), 8, sealed.data(), &length, block.data()), kSwSuccess);
    EXPECT_EQ(reader_->command_hex()[1], "00A40000020004");
}

// A card that answers a 64-byte key block (a 512-bit key) gets its block zero-extended:
// the caller's 128 bytes are always all written, and never more.
TEST_F(EnvelopesTest, KeyBlockIsAlways128Bytes) {
    card_->key_block = Pattern(64, 0x70);
    const Bytes data = Pattern(8, 1);
    Bytes sealed(8), block(129, 0xEE);
    uint32_t length = 0;
    ASSERT_EQ(key_.Generate_Envelope(data.data(), 8, sealed.data(), &length, block.data()), kSwSuccess);
    Bytes expected = card_->key_block;
    expected.resize(128, 0x00);
    expected.push_back(0xEE);
    EXPECT_EQ(block, expected);

    // Any other length is no key block.
    card_->key_block = Pattern(100, 0x70);
    EXPECT_EQ(key_.Generate_Envelope(data.data(), 8, sealed.data(), &length, block.data()), kRdTransmission);
    EXPECT_EQ(length, 0u);
}

// A piece that comes back shorter than it went is refused: the envelope would be read
// from the wrong offsets.
TEST_F(EnvelopesTest, ShortPieceAnswerIsRefused) {
    const Bytes data = Pattern(100, 1);
    Bytes sealed(104), block(128);
    uint32_t length = 99;
    card_->short_piece = "80C6000048";
    EXPECT_EQ(key_.Generate_Envelope(data.data(), 100, sealed.data(), &length, block.data()), kRdTransmission);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(reader_->command_hex().back().substr(0, 10), "80C6000048");  // nothing after it

    card_->short_piece = "80C6000020";
    EXPECT_EQ(key_.Generate_Envelope(data.data(), 100, sealed.data(), &length, block.data()), kRdTransmission);
    EXPECT_EQ(length, 72u);  // the whole pieces before the last

    card_->short_piece.clear();
    ASSERT_EQ(key_.Generate_Envelope(data.data(), 100, sealed.data(), &length, block.data()), kSwSuccess);
    card_->short_piece = "80C6000148";
    Bytes opened(104);
    EXPECT_EQ(key_.Open_Envelope(block.data(), sealed.data(), 104, opened.data(), &length), kRdTransmission);
    EXPECT_EQ(length, 0u);
}

TEST_F(EnvelopesTest, CardRefusalsEndTheRun) {
    const Bytes data = Pattern(200, 1);
    Bytes sealed(200), block(128), opened(200);
    uint32_t length = 99;
    card_->refuse = {"80C2"};
    EXPECT_EQ(key_.Generate_Envelope(data.data(), 200, sealed.data(), &length, block.data()), 0x6A80);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(reader_->command_hex().back(), "80C2400080");

    card_->refuse = {"80C4"};
    reader_->ClearCalls();
    EXPECT_EQ(key_.Open_Envelope(block.data(), sealed.data(), 200, opened.data(), &length), 0x6A80);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(reader_->command_hex().back().substr(0, 10), "80C4000080");
}

// Opening nothing sends the key block alone; data that are not whole blocks are refused
// before anything is sent.
TEST_F(EnvelopesTest, OpeningLengths) {
    Bytes block(128), opened(16);
    uint32_t length = 99;
    ASSERT_EQ(key_.Open_Envelope(block.data(), nullptr, 0, nullptr, &length), kSwSuccess);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(WithoutPinProof(reader_->command_hex()).back().substr(0, 10), "80C4000080");

    reader_->ClearCalls();
    const Bytes sealed(20, 0x11);
    for (uint32_t n : {1u, 7u, 20u}) {
        length = 99;
        EXPECT_EQ(key_.Open_Envelope(block.data(), sealed.data(), n, opened.data(), &length), kStRefused) << n;
    }
    EXPECT_TRUE(reader_->command_hex().empty());
}

// With a flag other than 0 neither method touches the card or its outputs.
TEST_F(EnvelopesTest, HostFlagsLeaveEverythingAlone) {
    qx::g_GenerateEnvelope_Mode = 1;
    qx::g_OpenEnvelope_Mode = 2;
    key_.*KeyAccess::m_Status = 0x6A82;
    const Bytes data = Pattern(16, 1);
    Bytes sealed(16), block(128);
    uint32_t length = 99;
    EXPECT_EQ(key_.Generate_Envelope(data.data(), 16, sealed.data(), &length, block.data()), 0x6A82);
    EXPECT_EQ(key_.Open_Envelope(block.data(), sealed.data(), 16, sealed.data(), &length), 0x6A82);
    EXPECT_EQ(length, 99u);
    EXPECT_TRUE(reader_->command_hex().empty());
}

}  // namespace
}  // namespace qx::testing
