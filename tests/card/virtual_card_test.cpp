// External authentication end to end: the library against the emulated card of the
// virtual token, issued the way the library issues cards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <qxapp/reader.h>
#include <qxapp/smart_key.h>

#include "card.h"  // the virtual token's card
#include "card/system_dir_fixture.h"
#include "crypto/secure_messaging.h"
#include "session/capability_flags.h"
#include "session/key_access.h"
#include "token/token_test_support.h"

namespace qx::testing {
namespace {

namespace tk = qx::token;

// A reader with one slot holding the card: every transmit goes straight to it.
class CardReader final : public ReaderLibrary {
public:
    explicit CardReader(tk::Card& card) : card_(card) {}

    uint16_t IfdOpenPort(int16_t port, uint16_t, int16_t, uint32_t* handle) override {
        if (port != 21) return kRdNoReader;
        *handle = 0x77;
        return kSwSuccess;
    }
    uint16_t IfdClosePort(uint32_t) override { return kSwSuccess; }
    uint16_t IfdSetTimeOut(uint32_t, uint32_t, uint32_t) override { return kSwSuccess; }
    uint16_t IfdOpenCard(uint32_t, int16_t) override { return kSwSuccess; }
    uint16_t IfdCloseCard(uint32_t, int16_t) override { return kSwSuccess; }
    uint16_t IfdResetCard(uint32_t, uint8_t* atr, int16_t* atr_length, int16_t) override {
        const ByteView a = card_.Reset();
        const size_t n = std::min<size_t>(a.size(), 33);
        std::memcpy(atr, a.data(), n);
        *atr_length = static_cast<int16_t>(n);
        return kSwSuccess;
    }
    uint16_t IfdTransmit(uint32_t, const uint8_t* command, int16_t length, uint8_t* response,
                         int16_t* response_length, int16_t) override {
        const tk::CardResponse r = card_.Process({command, static_cast<size_t>(length)});
        if (r.data.size() > static_cast<size_t>(std::max<int16_t>(*response_length, 0))) {
            *response_length = 0;
            return kRdAnswerTooLarge;
        }
        if (!r.data.empty()) std::memcpy(response, r.data.data(), r.data.size());
        *response_length = static_cast<int16_t>(r.data.size());
        return r.sw;
    }

private:
    tk::Card& card_;
};

const tk::testing::Key16 kIssuerKey = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                       0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
const Bytes kMask = {'q', 'r', 's', '/', 't', 'u', 'v', '/', 'w', 'x', 'z', '/', 'a', 'b', 'd', '/'};
const uint8_t kMf[2] = {0x3F, 0x00};
const uint8_t kAdf1[2] = {0xAD, 0xF1};

class VirtualCardAuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        tk::Eeprom eeprom;
        eeprom.profile = tk::SmallProfile();
        eeprom.profile.serial = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        card_ = std::make_unique<tk::Card>(std::move(eeprom));
        BindReaderLibrary(std::make_shared<CardReader>(*card_));
    }
    void TearDown() override {
        BindReaderLibrary(nullptr);
        SetHostCapabilities();
    }
    void Connect() { ASSERT_NE(key_.Connect_Port(21), 0u); }
    // Issues the card with kIssuerKey as its master key, as a card issuer would.
    void Issue() {
        tk::testing::CardIo io([this](ByteView apdu) { return card_->Process(apdu); });
        tk::testing::IssuanceOptions options;
        options.card_master_key = kIssuerKey;
        ASSERT_EQ(tk::testing::Issue(io, options).sw, kSwSuccess);
    }
    void StoreIssuerKey() {
        Bytes masked(kIssuerKey.begin(), kIssuerKey.end());
        for (size_t i = 0; i < masked.size(); ++i) masked[i] ^= kMask[i];
        dir_.Write("issuer.key", masked);
    }

    TempSystemDir dir_;
    std::unique_ptr<tk::Card> card_;
    CSmart_Key key_;
};

TEST_F(VirtualCardAuthTest, BlankCardAcceptsTheZeroKeyAtOnce) {
    Connect();
    EXPECT_EQ(key_.External_Authenticate(0x00), kSwSuccess);
}

TEST_F(VirtualCardAuthTest, EachKeyTypeTheIssuedCardKnowsSucceeds) {
    Issue();
    StoreIssuerKey();
    Connect();
    struct Case {
        uint8_t type;
        const uint8_t* directory;
    };
    for (const Case& c : {Case{0x00, kMf}, Case{0x03, kMf}, Case{0x80, kAdf1}, Case{0x83, kAdf1}}) {
        ASSERT_EQ(key_.Select_File(c.directory), kSwSuccess);
        EXPECT_EQ(key_.External_Authenticate(c.type), kSwSuccess) << int{c.type};
    }
}

TEST_F(VirtualCardAuthTest, WrongKeyFailsWithTheCardsStatus) {
    Issue();
    Connect();
    // No issuer key stored: both tries use the zero key, which is not the master key.
    ASSERT_EQ(key_.Select_File(kMf), kSwSuccess);
    EXPECT_EQ(key_.External_Authenticate(0x00), 0x6300);
    // Key 01 of the MF is the user PIN's key, not the default card key: a counted failure.
    EXPECT_TRUE(IsVerifyFailed(key_.External_Authenticate(0x01)));
    EXPECT_TRUE(IsVerifyFailed(key_.*qx::detail::KeyAccess::m_Status));
}

// Secure messaging as the card checks it: a new key 03 for the container, wrapped under
// the container's master key, replaces the default one.
TEST_F(VirtualCardAuthTest, WrappedKeyWrittenUnderSecureMessagingIsTakenByTheCard) {
    Issue();
    Connect();
    ASSERT_EQ(key_.Select_File(kAdf1), kSwSuccess);
    ASSERT_EQ(key_.External_Authenticate(0x83), kSwSuccess);

    const Bytes entry_header = {0x00, 0x03, 0x03, 0x00, 0x00, 0x00, 0x05, 0x33};
    const Bytes new_key = tk::testing::FromHex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
    const uint8_t header[5] = {0x84, 0xD4, 0x00, 0x01, 0x24};
    uint8_t challenge[8];
    ASSERT_EQ(key_.Get_Challenge(challenge, 8), kSwSuccess);
    uint8_t wrapped[64];
    uint16_t wrapped_length = sizeof wrapped;
    ASSERT_EQ(Wrap_SMCommand(challenge, header, entry_header.data(), 8, new_key.data(), 16,
                             tk::testing::kDefaultCardKey.data(), 16, wrapped, &wrapped_length),
              kSwSuccess);
    ASSERT_EQ(wrapped_length, 0x24);
    const uint8_t p1 = 0x00, p2 = 0x01;
    EXPECT_EQ((key_.*qx::detail::KeyAccess::Write_Key)(&p1, &p2, wrapped, wrapped_length, 1), kSwSuccess);

    // The default key no longer proves key 03; the new one does.
    EXPECT_EQ(key_.External_Authenticate(0x83), 0x6300);
    tk::testing::CardIo io([this](ByteView apdu) { return card_->Process(apdu); });
    EXPECT_EQ(io.ExternalAuthenticate(0x83, new_key), kSwSuccess);
}

// The PIN unblocking data: enciphered new PIN (padded only when needed) under the card
// master key, then the MAC over the header and the ciphertext.
TEST_F(VirtualCardAuthTest, EncipheredDataWithSeparateMacUnblocksThePin) {
    Issue();
    Connect();
    const auto pin_key = tk::testing::PinKey("9876");  // the PIN as the library sends it
    const Bytes new_pin(pin_key.begin(), pin_key.begin() + 4);
    uint8_t cipher[16];
    uint32_t cipher_length = sizeof cipher;
    ASSERT_EQ(Encrypt_SMData(kIssuerKey.data(), 16, new_pin.data(), 4, cipher, &cipher_length), kSwSuccess);
    ASSERT_EQ(cipher_length, 8u);
    Bytes apdu = {0x84, 0x24, 0x00, 0x01, static_cast<uint8_t>(cipher_length + 4)};
    apdu.insert(apdu.end(), cipher, cipher + cipher_length);
    uint8_t challenge[8];
    ASSERT_EQ(key_.Get_Challenge(challenge, 8), kSwSuccess);
    uint8_t mac[4];
    ASSERT_EQ(Compute_SMMac(kIssuerKey.data(), 16, challenge, apdu.data(), static_cast<uint32_t>(apdu.size()), mac),
              kSwSuccess);
    Bytes data(cipher, cipher + cipher_length);
    data.insert(data.end(), mac, mac + 4);
    EXPECT_EQ((key_.*qx::detail::KeyAccess::UnBlock_Pin)(data.data(), static_cast<uint32_t>(data.size()), 0x01),
              kSwSuccess);

    // Key 01 of the MF is now the new PIN's key.
    tk::testing::CardIo io([this](ByteView a) { return card_->Process(a); });
    EXPECT_EQ(io.ExternalAuthenticate(0x01, tk::testing::PinKey("9876")), kSwSuccess);
}

}  // namespace
}  // namespace qx::testing
