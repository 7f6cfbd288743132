/*
 * Checks the PIN services of CSmart_Key against a scripted reader and a scripted PIN dialog back
 * end. SetUp binds the scripted UI and connects key_ to the reader. Each test queues the APDUs it
 * expects with Expect and Then, calls one key method, and then reads back several things: the
 * commands sent, the count still pending, the dialogs shown, and private fields reached through
 * KeyAccess member pointers. Cryptograms and MACs are recomputed with the reference ciphers, so
 * each command is checked byte for byte and not by its status alone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "card/system_dir_fixture.h"
#include "crypto/openssl_reference.h"
#include "pin/scripted_pin_ui.h"
#include "support/reader_fixture.h"

namespace qx::testing {
namespace {

namespace ref = reference;

// Challenges the scripted card hands out: the first for a PIN proof, the second for a later
// secure-messaging command in the same test.
const Bytes kChallenge = Hex("11 22 33 44 55 66 77 88");
const Bytes kChallenge2 = Hex("A1 A2 A3 A4 A5 A6 A7 A8");
// Key under which the PIN-change tests expect the new PIN key to be enciphered and MACed.
const Bytes kPinChangeKey = Hex("5c3e9a71d2048bf6a1e07c3958d4b2f0");
// Caption every wrong-PIN message box must carry.
const std::string kCaption = "PIN验证失败";

// Builds the 16-byte key a PIN is proven with: the PIN's bytes with the high bit set on each odd
// byte, then 0xFF up to 16. "1234" gives B1 32 B3 34 followed by twelve FF bytes.
Bytes PinKey(const std::string& pin) {
    Bytes key(16, 0xFF);
    for (size_t i = 0; i < pin.size(); ++i) {
        const uint8_t b = static_cast<uint8_t>(pin[i]);
        key[i] = (b & 1) ? static_cast<uint8_t>(b | 0x80) : b;
    }
    return key;
}

// Joins the parts in order into one byte string.
Bytes Cat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class PinServicesTest : public ScriptedReaderTest {
protected:
    void SetUp() override {
        ScriptedReaderTest::SetUp();
        ui_ = std::make_shared<ScriptedPinUi>();
        BindPinUi(ui_);
        ConnectCard(key_);
    }
    void TearDown() override {
        BindPinUi(nullptr);
        ScriptedReaderTest::TearDown();
    }
    // One proof of the user PIN as the card sees it: challenge, EXTERNAL AUTHENTICATE
    // answered with `sw`, and on success the VERIFY of the internal PIN.
    void ScriptProof(uint16_t sw) {
        // GET CHALLENGE for 8 bytes, answered with kChallenge, so tests can recompute the
        // cryptogram the key sends next.
        reader_->Expect("0084000008", kChallenge, kSwSuccess);
        // The command after it, the EXTERNAL AUTHENTICATE, is answered with sw; tests that care
        // check its bytes from commands().
        reader_->Then(sw);
        // After a refusal nothing more is queued, so a key that went on to VERIFY would find no
        // answer waiting.
        if (sw == kSwSuccess) reader_->Expect("0020000006 5A5A5A5A5A5A", kSwSuccess);
    }
    // The kinds of every dialog shown so far, in order, for comparing whole sequences.
    std::vector<std::string> DialogKinds() const {
        std::vector<std::string> kinds;
        for (const auto& c : ui_->calls) kinds.push_back(c.kind);
        return kinds;
    }
    // The PIN bytes the key keeps after a success: m_PinLen bytes from m_Pin, already transformed.
    Bytes CachedPin() { return Bytes(key_.*KeyAccess::m_Pin, key_.*KeyAccess::m_Pin + (key_.*KeyAccess::m_PinLen)); }

    TempSystemDir sysconf_;  // no issuer key: the unblock key is the default card key
    CSmart_Key key_;
    std::shared_ptr<ScriptedPinUi> ui_;
};

// The second command must be 00 82 00 01 08 followed by the 3DES encryption of the challenge under
// PinKey("1234"). pending() == 0 then shows that the VERIFY queued after it was also sent.
TEST_F(PinServicesTest, VerifyMPinProvesKey01ThenTheInternalPin) {
    ScriptProof(kSwSuccess);
    EXPECT_EQ(key_.Verify_MPin(reinterpret_cast<const uint8_t*>("1234"), 4), kSwSuccess);
    const Bytes cryptogram = ref::Cipher(ref::Algo::kTripleDes, PinKey("1234"), {}, kChallenge, true);
    EXPECT_EQ(reader_->commands().at(1), Cat({Hex("00 82 00 01 08"), cryptogram}));
    EXPECT_EQ(reader_->pending(), 0u);
}

// One wrong-PIN round: the card's refusal, the user's answer to the box, the text the box must
// show, and whether a second PIN dialog follows.
struct DialogueCase {
    const char* name;
    uint16_t card;           // the card's answer to the wrong PIN
    int answer;              // the user's answer to the message box
    std::string text;        // the message shown
    bool asks_again;
};

class VerifyPinDialogueTest : public PinServicesTest, public ::testing::WithParamInterface<DialogueCase> {};

// The user first types 9999 and the card's status picks the message text. That status and the
// user's answer then decide whether the key asks again, or gives up with kStPinCancelled and an
// empty cache.
TEST_P(VerifyPinDialogueTest, ShowsTheCardsAnswerAndActsOnTheUsersChoice) {
    const DialogueCase& c = GetParam();
    ui_->ThenPin("9999").ThenResult(c.answer);
    ScriptProof(c.card);
    if (c.asks_again) {
        ui_->ThenPin("1234");
        ScriptProof(kSwSuccess);
    }
    const uint16_t sw = key_.VerifyPin();
    ASSERT_GE(ui_->calls.size(), 2u);
    EXPECT_EQ(ui_->calls[0].kind, "pin");
    EXPECT_EQ(ui_->calls[1].kind, "message");
    EXPECT_EQ(ui_->calls[1].title, kCaption);
    EXPECT_EQ(ui_->calls[1].text, c.text);
    if (c.asks_again) {
        EXPECT_EQ(sw, kSwSuccess);
        EXPECT_EQ(DialogKinds(), (std::vector<std::string>{"pin", "message", "pin"}));
        // The retry cached "1234" transformed: B1 32 B3 34.
        EXPECT_EQ(CachedPin(), Hex("B1 32 B3 34"));
    } else {
        EXPECT_EQ(sw, kStPinCancelled);
        EXPECT_EQ(key_.*KeyAccess::m_Status, kStPinCancelled);
        EXPECT_EQ(ui_->calls.size(), 2u);
        EXPECT_EQ(key_.*KeyAccess::m_PinLen, 0);
    }
    EXPECT_EQ(reader_->pending(), 0u);
}

// The tries left come from the low nibble of 63Cx and are printed as one hex digit, so 0x63CA
// shows "a". 63C0 and 6983 end the dialogue even after OK, 6A80 asks again, and 6700 shows the
// length message.
INSTANTIATE_TEST_SUITE_P(
    Answers, VerifyPinDialogueTest,
    ::testing::Values(
        DialogueCase{"TwoTriesLeftOk", 0x63C2, 1, "验证失败!\r还有2次机会!", true},
        DialogueCase{"TenTriesLeftShowsA", 0x63CA, 1, "验证失败!\r还有a次机会!", true},
        DialogueCase{"TriesLeftCancel", 0x63C1, 2, "验证失败!\r还有1次机会!", false},
        DialogueCase{"BlockedEvenAfterOk", 0x6983, 1, "验证失败!\r超过最大重试次数,PIN锁定!", false},
        DialogueCase{"NoTriesLeft", 0x63C0, 1, "验证失败!\r超过最大重试次数,PIN锁定!", false},
        DialogueCase{"NotDigits", 0x6A80, 1, "PIN码只能输入0~9的数字!", true},
        DialogueCase{"OtherStatus", 0x6700, 2, "PIN长度错误!", false}),
    [](const auto& info) { return info.param.name; });

// Found by fuzzing the library against a hostile card: a card that went away made every
// proof fail with a reader status, and a user confirming each "wrong PIN length" box was
// asked again for ever.
TEST_F(PinServicesTest, ReaderFailureEndsTheDialogueWithItsStatus) {
    // Each reader failure on the GET CHALLENGE must come back from VerifyPin unchanged after the
    // first PIN dialog. A second PIN and two OKs are queued, so a key that kept asking would show
    // more than the single "pin".
    for (const uint16_t failure : {kRdCardReset, kRdTransmission, kRdNoCard}) {
        SCOPED_TRACE(StatusText(failure));
        ui_->calls.clear();
        ui_->ThenPin("1234").ThenResult(1).ThenPin("1234").ThenResult(1);
        reader_->Expect("0084000008", failure);
        EXPECT_EQ(key_.VerifyPin(), failure);
        EXPECT_EQ(DialogKinds(), std::vector<std::string>{"pin"});
        EXPECT_EQ(key_.*KeyAccess::m_PinLen, 0);
        EXPECT_EQ(reader_->pending(), 0u);
        // A fresh back end for each round, since the unused answers queued above would otherwise
        // feed the next round.
        ui_ = std::make_shared<ScriptedPinUi>();
        BindPinUi(ui_);
    }
}

TEST_F(PinServicesTest, CancelledDialogSendsNothing) {
    // The PIN dialog itself is answered with 2, so VerifyPin reports the cancel without sending
    // any APDU.
    ui_->ThenResult(2);
    EXPECT_EQ(key_.VerifyPin(), kStPinCancelled);
    EXPECT_TRUE(reader_->commands().empty());
}

// The first call asks once and caches the PIN; the second proves the cached PIN against a new
// challenge with no dialog.
TEST_F(PinServicesTest, SecondVerifyPinUsesTheCacheWithoutAsking) {
    ui_->ThenPin("1234");
    ScriptProof(kSwSuccess);
    ASSERT_EQ(key_.VerifyPin(), kSwSuccess);
    ScriptProof(kSwSuccess);
    EXPECT_EQ(key_.VerifyPin(), kSwSuccess);
    EXPECT_EQ(DialogKinds(), (std::vector<std::string>{"pin"}));

    // A cached PIN the card refuses is reported as is, without a dialog, and stays cached.
    ScriptProof(0x63C3);
    EXPECT_EQ(key_.VerifyPin(), 0x63C3);
    EXPECT_EQ(ui_->calls.size(), 1u);
    EXPECT_EQ(CachedPin(), Hex("B1 32 B3 34"));
}

// The new PIN key travels as 13 00 01 01 <key> 80 00 00 00 enciphered under the PIN-change
// key, with a MAC over challenge, header and ciphertext.
void ExpectPinKeyWrite(const Bytes& command, const Bytes& challenge, const std::string& new_pin) {
    // 5 header bytes, then 24 ciphertext bytes for the three 3DES blocks of the 4 + 16 + 4
    // plaintext bytes, then a 4-byte MAC: 33 in all, with Lc 1C = 28.
    ASSERT_EQ(command.size(), 5u + 28u);
    EXPECT_EQ(Bytes(command.begin(), command.begin() + 5), Hex("84 D4 01 F1 1C"));
    const Bytes cipher(command.begin() + 5, command.begin() + 29);
    const Bytes plain = ref::Cipher(ref::Algo::kTripleDes, kPinChangeKey, {}, cipher, false);
    EXPECT_EQ(plain, Cat({Hex("13 00 01 01"), PinKey(new_pin), Hex("80 00 00 00")}));
    // The MAC input is challenge, header and ciphertext, 8 + 5 + 24 bytes, padded with 80 00 00 to
    // 40, five blocks; only its first 4 bytes are sent.
    const Bytes mac = ref::Mac(kPinChangeKey, Cat({challenge, Hex("84 D4 01 F1 1C"), cipher, Hex("80 00 00")}));
    EXPECT_EQ(Bytes(command.begin() + 29, command.end()), Bytes(mac.begin(), mac.begin() + 4));
}

// The old PIN is proven first, in three commands, then a second challenge and the key write
// follow: five commands in all.
TEST_F(PinServicesTest, ChangePinWritesTheNewPinKeyAndCachesIt) {
    ScriptProof(kSwSuccess);
    reader_->Expect("0084000008", kChallenge2, kSwSuccess);
    reader_->Then(kSwSuccess);
    EXPECT_EQ(key_.ChangePin(reinterpret_cast<const uint8_t*>("1234"), 4,
                             reinterpret_cast<const uint8_t*>("567890"), 6),
              kSwSuccess);
    ASSERT_EQ(reader_->commands().size(), 5u);
    ExpectPinKeyWrite(reader_->commands()[4], kChallenge2, "567890");
    // The new PIN is cached transformed: the odd digits 5, 7 and 9 gain the high bit, and 0x30
    // stays.
    EXPECT_EQ(CachedPin(), Hex("B5 36 B7 38 B9 30"));
}

// A refused proof stops after the challenge and the EXTERNAL AUTHENTICATE, and the cache is left
// empty.
TEST_F(PinServicesTest, ChangePinWithAWrongOldPinWritesNothing) {
    ScriptProof(0x63C3);
    EXPECT_EQ(key_.ChangePin(reinterpret_cast<const uint8_t*>("0000"), 4,
                             reinterpret_cast<const uint8_t*>("5678"), 4),
              0x63C3);
    EXPECT_EQ(reader_->commands().size(), 2u);
    EXPECT_EQ(key_.*KeyAccess::m_PinLen, 0);
}

// The input is a length byte, the administrator PIN, a second length byte and the new user PIN.
// The administrator is proven with reference 02 under PinKey("8888"), then the new key is written
// after a second challenge and its 6 bytes are cached.
TEST_F(PinServicesTest, UnBlockPinSplitsAdministratorAndNewUserPin) {
    const Bytes input = Cat({Hex("04"), Bytes{'8', '8', '8', '8'}, Hex("06"), Bytes{'1', '2', '3', '4', '5', '6'}});
    reader_->Expect("0084000008", kChallenge, kSwSuccess);
    reader_->Then(kSwSuccess);
    reader_->Expect("0084000008", kChallenge2, kSwSuccess);
    reader_->Then(kSwSuccess);
    EXPECT_EQ(key_.UnBlockPin(input.data(), static_cast<uint32_t>(input.size())), kSwSuccess);
    ASSERT_EQ(reader_->commands().size(), 4u);
    const Bytes admin_cryptogram = ref::Cipher(ref::Algo::kTripleDes, PinKey("8888"), {}, kChallenge, true);
    EXPECT_EQ(reader_->commands()[1], Cat({Hex("00 82 00 02 08"), admin_cryptogram}));
    ExpectPinKeyWrite(reader_->commands()[3], kChallenge2, "123456");
    EXPECT_EQ(key_.*KeyAccess::m_PinLen, 6);
}

// The length argument was never used by this method, so callers pass 0 or anything else:
// 0 means "read what the embedded lengths say", any other value bounds the input.
TEST_F(PinServicesTest, UnBlockPinLengthArgumentZeroExactLargerShorter) {
    struct Case {
        const char* name;
        uint32_t length;  // what the caller passes for the 12-byte input
        bool accepted;
    };
    // 12 is 1 + 4 + 1 + 6; a length of 11 cuts off the last digit of the new PIN, so that case is
    // refused before any command.
    const Case cases[] = {{"zero", 0, true}, {"exact", 12, true}, {"larger", 4096, true}, {"shorter", 11, false}};
    // Exactly the input's bytes on the heap, so reading one byte too many is a sanitizer
    // report; "larger" only promises more than the format needs, which is never read.
    const Bytes input = Cat({Hex("04"), Bytes{'8', '8', '8', '8'}, Hex("06"), Bytes{'1', '2', '3', '4', '5', '6'}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto heap = std::make_unique<uint8_t[]>(input.size());
        std::memcpy(heap.get(), input.data(), input.size());
        // The command log keeps growing across cases, so each case counts from where the one
        // before left off.
        const size_t sent_before = reader_->commands().size();
        if (c.accepted) {
            reader_->Expect("0084000008", kChallenge, kSwSuccess);
            reader_->Then(kSwSuccess);
            reader_->Expect("0084000008", kChallenge2, kSwSuccess);
            reader_->Then(kSwSuccess);
        }
        const uint16_t sw = key_.UnBlockPin(heap.get(), c.length);
        if (c.accepted) {
            EXPECT_EQ(sw, kSwSuccess);
            ASSERT_EQ(reader_->commands().size(), sent_before + 4);
            ExpectPinKeyWrite(reader_->commands()[sent_before + 3], kChallenge2, "123456");
        } else {
            EXPECT_EQ(sw, kStRefused);
            EXPECT_EQ(reader_->commands().size(), sent_before);
        }
    }
}

TEST_F(PinServicesTest, MalformedInputIsRefusedBeforeAnythingIsSent) {
    const uint8_t long_pin[17] = {};
    // Declares a 6-byte new PIN, but only two bytes follow.
    const Bytes past_end = Cat({Hex("04 31 32 33 34 06 31 32")});
    // Length byte 0x11 is 17, one over the 16-byte limit.
    const Bytes too_long = Cat({Hex("11"), Bytes(17, '1'), Hex("01 31")});
    EXPECT_EQ(key_.UnBlockPin(past_end.data(), static_cast<uint32_t>(past_end.size())), kStRefused);
    EXPECT_EQ(key_.UnBlockPin(too_long.data(), static_cast<uint32_t>(too_long.size())), kStRefused);
    EXPECT_EQ(key_.UnBlockPin(nullptr, 4), kStRefused);
    EXPECT_EQ(key_.Verify_MPin(long_pin, 17), kStRefused);
    EXPECT_EQ(key_.ChangePin(long_pin, 4, long_pin, 17), kStRefused);
    EXPECT_EQ(key_.UnBlock_MPin(long_pin, 17), kStRefused);
    // The refusal is also recorded in m_Status, and none of these calls sent anything.
    EXPECT_EQ(key_.*KeyAccess::m_Status, kStRefused);
    EXPECT_TRUE(reader_->commands().empty());
}

// A PIN to unblock, whether the personal-PIN method is called, and the 5-byte header expected in
// front of the cryptogram.
struct UnblockCase {
    const char* name;
    std::string pin;
    bool person;
    std::string header;
};

class UnblockWithIssuerKeyTest : public PinServicesTest, public ::testing::WithParamInterface<UnblockCase> {};

// Without an issuer key the default card key is used. The MAC covers the header exactly as
// sent.
TEST_P(UnblockWithIssuerKeyTest, EnciphersThePinAndMacsTheHeaderSent) {
    const UnblockCase& c = GetParam();
    reader_->Expect("0084000008", kChallenge, kSwSuccess);
    reader_->Then(kSwSuccess);
    const auto* pin = reinterpret_cast<const uint8_t*>(c.pin.data());
    const auto n = static_cast<uint32_t>(c.pin.size());
    EXPECT_EQ(c.person ? key_.UnBlock_PersonPin(pin, n) : key_.UnBlock_MPin(pin, n), kSwSuccess);
    ASSERT_EQ(reader_->commands().size(), 2u);
    const Bytes command = reader_->commands()[1];
    const Bytes header = Hex(c.header);
    EXPECT_EQ(Bytes(command.begin(), command.begin() + 5), header);
    // The plaintext is the PIN's length byte, then its bytes, padded with 80 and zeros only when
    // not already a multiple of 8. "1234" is 5 bytes and pads to 8, "1234567" is exactly 8, and
    // "12345678" is 9 and pads to 16.
    Bytes plain = Cat({Bytes{static_cast<uint8_t>(n)}, Bytes(c.pin.begin(), c.pin.end())});
    if (plain.size() % 8) {
        plain.push_back(0x80);
        while (plain.size() % 8) plain.push_back(0x00);
    }
    // The key the unblock is expected under, since sysconf_ holds no issuer key.
    const Bytes key = Hex("0e9332353a332d5b04267a4507175163");
    const Bytes cipher = ref::Cipher(ref::Algo::kTripleDes, key, {}, plain, true);
    // Header, ciphertext, then a 4-byte MAC, so Lc is the ciphertext length plus 4: 0C for one
    // block and 14 for two.
    ASSERT_EQ(command.size(), 5 + cipher.size() + 4);
    EXPECT_EQ(Bytes(command.begin() + 5, command.end() - 4), cipher);
    // The MAC input is challenge, header and ciphertext, then 80 and zeros up to a block boundary.
    Bytes mac_input = Cat({kChallenge, header, cipher, Hex("80")});
    while (mac_input.size() % 8) mac_input.push_back(0x00);
    const Bytes mac = ref::Mac(key, mac_input);
    EXPECT_EQ(Bytes(command.end() - 4, command.end()), Bytes(mac.begin(), mac.begin() + 4));
}

// P2 is 01 for UnBlock_MPin and C3 for UnBlock_PersonPin.
INSTANTIATE_TEST_SUITE_P(
    Pins, UnblockWithIssuerKeyTest,
    ::testing::Values(UnblockCase{"FourDigits", "1234", false, "84 24 00 01 0C"},
                      UnblockCase{"SevenDigitsFitOneBlock", "1234567", false, "84 24 00 01 0C"},
                      UnblockCase{"EightDigitsTakeTwoBlocks", "12345678", false, "84 24 00 01 14"},
                      UnblockCase{"PersonalPin", "1234", true, "84 24 00 C3 0C"}),
    [](const auto& info) { return info.param.name; });

// These commands go out as plain APDUs carrying the caller's bytes as given. Verify_PersonPin
// sends "1234" as 31 32 33 34 with no transform, and the card's 6A86 comes back unchanged from
// Change_PersonPin.
TEST_F(PinServicesTest, PlainPinCommandsPassTheirDataUnchanged) {
    reader_->Expect("0020008104 31323334", kSwSuccess);
    reader_->Expect("805E010004 01020304", kSwSuccess);
    reader_->Expect("805E018102 0506", 0x6A86);
    const uint8_t change[4] = {1, 2, 3, 4};
    EXPECT_EQ(key_.Verify_PersonPin(reinterpret_cast<const uint8_t*>("1234"), 4), kSwSuccess);
    EXPECT_EQ(key_.Change_MPin(change, 4), kSwSuccess);
    const uint8_t change2[2] = {5, 6};
    EXPECT_EQ(key_.Change_PersonPin(change2, 2), 0x6A86);
    EXPECT_EQ(reader_->pending(), 0u);
}

}  // namespace
}  // namespace qx::testing
