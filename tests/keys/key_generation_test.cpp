// Key generation, key files and the imported key at the APDU level, against a scripted
// card that answers like an issued one: the exact command sequence for both modes of a
// card, and what is refused before anything is sent.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "keys/key_blobs.h"
#include "pin/scripted_pin_ui.h"
#include "platform/maths/maths.h"
#include "session/capability_flags.h"
#include "support/owned_keys.h"
#include "support/reader_fixture.h"

namespace qx::testing {
namespace {

const Bytes kChallenge = Hex("0102030405060708");

class KeyGenerationTest : public ScriptedReaderTest {
protected:
    void SetUp() override {
        ScriptedReaderTest::SetUp();
        ui_ = std::make_shared<ScriptedPinUi>();
        BindPinUi(ui_);
    }
    void TearDown() override {
        BindPinUi(nullptr);
        ScriptedReaderTest::TearDown();
    }
    // A card of this type whose property file holds `property` and whose public key file
    // holds a 1024- or 512-bit modulus of 0xC5 bytes; the user PIN is cached.
    void Start(char type, const std::string& property, size_t modulus_length = 128) {
        ConnectCard(key_, 0x86, 0x01, type);
        property_ = Hex(property);
        modulus_ = Bytes(modulus_length, 0xC5);
        const uint8_t pin[4] = {'1', 0xB2, '3', 0xB4};
        std::memcpy(key_.*KeyAccess::m_Pin, pin, 4);
        key_.*KeyAccess::m_PinLen = 4;
        reader_->Otherwise([this](ByteView c) -> Answer {
            const std::string h = ToHex(c);
            if (h == "0084000008") return {kChallenge};
            if (h == "00B09A0006") return {property_};
            if (h.rfind("00D69A0006", 0) == 0) property_.assign(c.begin() + 5, c.end());
            if (h == "80D8200104") return {Hex("01000100")};
            if (h.rfind("80D82002", 0) == 0) {
                if (c[4] != modulus_.size()) return {{}, static_cast<uint16_t>(0x6C00 | modulus_.size())};
                return {modulus_};
            }
            return {};
        });
    }
    // Each command as its first five bytes, except the ones given in full.
    std::vector<std::string> Headers() const {
        std::vector<std::string> out;
        for (const auto& c : reader_->commands()) {
            const std::string h = ToHex(c);
            out.push_back(h.size() <= 10 ? h : h.substr(0, 10));
        }
        return out;
    }
    // The data of the UPDATE BINARY commands sent after the n-th SELECT of `file`.
    Bytes WrittenTo(const std::string& select) const {
        Bytes out;
        bool inside = false;
        for (const auto& c : reader_->commands()) {
            const std::string h = ToHex(c);
            if (h.rfind("00A40000", 0) == 0) inside = h == select;
            else if (inside && h.rfind("00D6", 0) == 0 && c[2] < 0x80) {
                EXPECT_EQ(size_t{c[2]} << 8 | c[3], out.size()) << "blob chunks follow one another";
                out.insert(out.end(), c.begin() + 5, c.end());
            }
        }
        return out;
    }

    std::shared_ptr<ScriptedPinUi> ui_;
    CSmart_Key key_;
    Bytes property_, modulus_;
};

// PIN proof: challenge, EXTERNAL AUTHENTICATE 01, VERIFY of the internal PIN.
std::vector<std::string> PinProof() { return {"0084000008", "0082000108", "0020000006"}; }
// Modify_RSAKeyProperty with count 1: read, key 03 of the container, write.
std::vector<std::string> PropertyWrite() { return {"00B09A0006", "0084000008", "0082008308", "00D69A0006"}; }

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Card RSA, both flags 0: the card generates into the key files and the public key is
// read back with the slot's modulus length (64 bytes for the 512-bit slot, although
// every slot names file 0004).
TEST_F(KeyGenerationTest, LoadPubOnTheCardFlagsBothZero) {
    struct Row { int16_t type; const char* property; size_t k; const char* generate; const char* written; };
    const Row rows[] = {
        {0, "111100000000", 128, "80D00405", "111100000010"},
        {1, "000011000000", 64, "80D02405", "000011000020"},
        {3, "000000110001", 64, "80D02405", "000000110002"},
    };
    for (const Row& r : rows) {
        Start('I', r.property, r.k);
        ASSERT_EQ(g_GenerateRSAKey_Mode, 0);
        ASSERT_EQ(g_RSAKeyFile_Mode, 0);
        reader_->ClearCalls();
        OwnedPublicKey pub;
        ASSERT_EQ(key_.GenerateRSAKey_LoadPub(pub.get(), r.type), kSwSuccess) << r.type;
        const std::string read_modulus = r.k == 128 ? "80D8200280" : "80D8200240";
        EXPECT_EQ(Headers(), Join({PinProof(), {"00B09A0006", r.generate, "00A4000002", "80D8200104", read_modulus,
                                                "00B09A0006"},
                                   PropertyWrite()}))
            << r.type;
        EXPECT_EQ(ToHex(property_), ToHex(Hex(r.written)));
        EXPECT_EQ(pub.key.bits, r.k * 8);
        EXPECT_EQ(pub.Modulus(), modulus_);
        EXPECT_EQ(pub.Exponent(), Hex("01000100"));
        EXPECT_EQ(ui_->calls.size(), 2u);
        ASSERT_GE(ui_->calls.size(), 2u);
        EXPECT_EQ(ui_->calls[0].kind, "wait");
        EXPECT_EQ(ui_->calls[1].kind, "close_wait");
        ui_->calls.clear();
        key_.DisConnect();
    }
}

// Host RSA, both flags 1: the host generates, then both keys go as blobs into files 0004
// and 0005 in 128-byte chunks, and the key state is written by generation and by each save.
TEST_F(KeyGenerationTest, LoadPubOnTheHostFlagsBothOne) {
    Start('G', "111100001000");
    ASSERT_EQ(g_GenerateRSAKey_Mode, 1);
    ASSERT_EQ(g_RSAKeyFile_Mode, 1);
    reader_->ClearCalls();
    OwnedPublicKey pub;
    ASSERT_EQ(key_.GenerateRSAKey_LoadPub(pub.get(), 0), kSwSuccess);
    ASSERT_EQ(pub.key.bits, 1024u);

    Bytes pub_blob(keys::kMaxPubKeyBlob);
    uint32_t pub_length = 0;
    ASSERT_EQ(keys::Encode_PubKeyBlob(pub.get(), pub_blob.data(), &pub_length), kSwSuccess);
    pub_blob.resize(pub_length);
    const Bytes written_pub = WrittenTo("00A40000020004");
    EXPECT_EQ(written_pub, pub_blob);
    const Bytes written_pri = WrittenTo("00A40000020005");
    OwnedPrivateKey pri;
    ASSERT_EQ(keys::Decode_PriKeyBlob(pri.get(), written_pri.data(), static_cast<uint32_t>(written_pri.size())),
              kSwSuccess);
    EXPECT_EQ(pri.Modulus(), pub.Modulus());
    OwnedPrivateKey product;
    std::copy(pri.parts.begin(), pri.parts.end(), product.parts.begin());
    product.key.bits = 1024;
    ASSERT_EQ(MathRsaModulus(product.get()), 0u);
    EXPECT_EQ(product.Modulus(), pub.Modulus()) << "the stored private key belongs to the public one";

    auto lc = [](size_t n) { return ToHex(Bytes{static_cast<uint8_t>(n)}); };
    EXPECT_EQ(Headers(),
              Join({PinProof(), {"00B09A0006", "00B09A0006"}, PropertyWrite() /* certificate flag back to 0 */,
                    PropertyWrite() /* key state */, {"00B09A0006", "00A4000002", "00D6000080",
                                                      "00D60080" + lc(pub_length - 128)},
                    PropertyWrite(),
                    {"00B09A0006", "00A4000002", "00D6000080", "00D6008080", "00D6010080",
                     "00D60180" + lc(written_pri.size() - 384)},
                    PropertyWrite()}));
    EXPECT_EQ(ToHex(property_), "111100000010");
}

// A host key file that the property file does not record is created (160 bytes), the
// blob written in two chunks, then the key state set.
TEST_F(KeyGenerationTest, SavePubkeyCreatesTheFileAndWritesTheBlob) {
    Start('G', "000000000000");
    reader_->ClearCalls();
    OwnedPublicKey pub;
    pub.modulus.fill(0x9E);
    std::memcpy(pub.exponent.data(), Hex("01000100").data(), 4);
    pub.key.bits = 1024;
    ASSERT_EQ(key_.SavePubkey(pub.get(), 0), kSwSuccess);
    const auto commands = reader_->command_hex();
    ASSERT_GE(commands.size(), 4u);
    EXPECT_EQ(commands[3], "80E000030D000400A0000000000000000000");
    EXPECT_EQ(Headers(), Join({{"00B09A0006", "0084000008", "0082008008", "80E000030D"}, PropertyWrite(),
                               PropertyWrite(), {"00A4000002", "00D6000080", "00D600800D"}, PropertyWrite()}));
    EXPECT_EQ(ToHex(property_), "100000000010");
    EXPECT_EQ(WrittenTo("00A40000020004").size(), 141u);
}

TEST_F(KeyGenerationTest, RefusalsAndUnknownSelectors) {
    Start('I', "111100000010");
    // Key type 4: the PIN is proved and the box shown, nothing generated.
    reader_->ClearCalls();
    OwnedPublicKey pub;
    EXPECT_EQ(key_.GenerateRSAKey_LoadPub(pub.get(), 4), kSwSuccess);
    EXPECT_EQ(Headers(), Join({PinProof(), {"00B09A0006"}}));
    EXPECT_EQ(pub.key.bits, 0u);
    EXPECT_EQ(ui_->calls.size(), 2u);
    // No signature key recorded: status 0, no file selected.
    reader_->ClearCalls();
    EXPECT_EQ(key_.Get_PublicKey(pub.get(), 1), kStRefused);
    EXPECT_EQ(Headers(), std::vector<std::string>{"00B09A0006"});
    // Creating a key file of type 4 is refused after the authentication; type 5 does nothing.
    reader_->ClearCalls();
    EXPECT_EQ(key_.Create_PublickeyFile(4), kStRefused);
    EXPECT_EQ(key_.Create_PrivatekeyFile(5), kSwSuccess);
    EXPECT_EQ(Headers(), (std::vector<std::string>{"0084000008", "0082008008", "0084000008", "0082008008"}));
    // A saved key must have the slot's size.
    reader_->ClearCalls();
    pub.key.bits = 512;
    EXPECT_EQ(key_.SavePubkey(pub.get(), 0), kStRefused);
    EXPECT_EQ(Headers(), std::vector<std::string>{"00B09A0006"});
    // Key type 7: the property read answers, nothing is written.
    EXPECT_EQ(key_.SavePubkey(pub.get(), 7), kSwSuccess);
    EXPECT_EQ(reader_->commands().size(), 2u);
}

// Mode 0 loads the key into the card's register and reports success whatever the card
// says; a size the records cannot hold is refused before anything is sent.
TEST_F(KeyGenerationTest, ImportPubkeyIntoTheCardRegister) {
    Start('I', "111100000010");
    g_ImportPubkey_Mode = 0;
    reader_->ClearCalls();
    reader_->Then(0x6A86).Then(0x6A86);
    OwnedPublicKey pub;
    pub.modulus.fill(0x33);
    std::memcpy(pub.exponent.data(), Hex("01000100").data(), 4);
    pub.key.bits = 512;
    EXPECT_EQ(key_.ImportPubkey(pub.get()), kSwSuccess);
    const auto commands = reader_->command_hex();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0], "80D200010401000100");
    EXPECT_EQ(commands[1], "80D2000240" + ToHex(Bytes(64, 0x33)));
    pub.key.bits = 2048;
    EXPECT_EQ(key_.ImportPubkey(pub.get()), kStRefused);
    EXPECT_EQ(reader_->commands().size(), 2u);
}

// A key file whose head announces more than the 512-byte buffer holds is refused after
// the head: nothing more is read.
TEST_F(KeyGenerationTest, BlobFileReaderRefusesALyingLength) {
    Start('G', "111100000010");
    reader_->ClearCalls();
    reader_->Expect("00B0000004", Hex("308201FD"));
    uint8_t buffer[keys::kKeyBlobBuffer];
    uint32_t length = 0;
    EXPECT_EQ((key_.*KeyAccess::Read_KeyBlobFile)(buffer, &length), kStRefused);
    EXPECT_EQ(reader_->commands().size(), 1u);
    // 508 + 4 fits exactly: four chunks of 128 after the head, the last one shorter.
    reader_->ClearCalls();
    reader_->Expect("00B0000004", Hex("308201FC"));
    reader_->Expect("00B0000480", Bytes(128, 1)).Expect("00B0008480", Bytes(128, 2));
    reader_->Expect("00B0010480", Bytes(128, 3)).Expect("00B001847C", Bytes(124, 4));
    EXPECT_EQ((key_.*KeyAccess::Read_KeyBlobFile)(buffer, &length), kSwSuccess);
    EXPECT_EQ(length, 512u);
    EXPECT_EQ(buffer[511], 4);
}

}  // namespace
}  // namespace qx::testing
