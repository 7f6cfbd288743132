// A card in memory (no image) with a host-side driver, for APDU-level tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "card.h"
#include "token_test_support.h"

namespace qx::token::testing {

inline Eeprom BlankEeprom(const Profile& profile) {
    Eeprom e;
    e.profile = profile;
    e.profile.serial = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    return e;
}

inline std::string Hex(ByteView bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

class CardTest : public ::testing::Test {
protected:
    void UseProfile(const Profile& profile) {
        card_ = std::make_unique<Card>(BlankEeprom(profile));
    }
    // Issues the card as the library does (small profile unless told otherwise), then
    // resets it so that no right of the issuance remains.
    void IssueCard(const IssuanceOptions& options = {}) {
        const IssuanceResult r = Issue(io_, options);
        ASSERT_EQ(r.sw, 0x9000);
        Reset();
    }
    // The tail of a card's answer: data as hex, then the status word.
    std::string Answer(const std::string& apdu) {
        const CardResponse r = io_.Raw(FromHex(apdu));
        char sw[5];
        std::snprintf(sw, sizeof sw, "%04X", r.sw);
        return Hex(r.data) + sw;
    }
    uint16_t Sw(const std::string& apdu) { return io_.Sw(apdu); }
    void Reset() { card_->Reset(); }

    std::unique_ptr<Card> card_ = std::make_unique<Card>(BlankEeprom(SmallProfile()));
    CardIo io_{[this](ByteView apdu) { return card_->Process(apdu); }};
};

}  // namespace qx::token::testing
