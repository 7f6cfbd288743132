// GET CHALLENGE, EXTERNAL AUTHENTICATE, VERIFY and CHANGE PIN.
#include "card.h"
#include "card_status.h"
#include "key_store.h"

namespace qx::token {
namespace {

constexpr uint8_t kCurrentDfBit = 0x80;

// VERIFY / CHANGE PIN / EXTERNAL AUTHENTICATE reference: bit 8 set = the current DF,
// clear = the MF; the low bits are the reference within that level.
uint8_t ReferenceOf(uint8_t p2) { return p2 & 0x7F; }
bool IsMfLevel(uint8_t p2, const Node* current_df) {
    return !(p2 & kCurrentDfBit) || (current_df && current_df->kind == FileKind::kMf);
}

}  // namespace

Card::Reply Card::GetChallenge(const Command& c) {
    Require(c.p1p2() == 0, kSwWrongParams);
    Require(!c.has_data && c.le && (*c.le == 4 || *c.le == 8), kSwLength);
    return {SecureBytes(security_.NewChallenge(*c.le))};
}

// 00 82 00 P2 08 cryptogram: cryptogram = 3DES-ECB(key, challenge). Any attempt uses up
// the pending challenge, so a cryptogram can never be replayed.
Card::Reply Card::ExternalAuthenticate(const Command& c) {
    const std::optional<Challenge> challenge = security_.TakeChallenge();
    Require(c.p1 == 0x00, kSwWrongParams);
    Require(c.data.size() == kChallengeSize, kSwLength);
    Require(challenge.has_value(), kSwConditions);

    Node* level = (c.p2 & kCurrentDfBit) ? fs_.current_df() : fs_.mf();
    Require(level != nullptr || !(c.p2 & kCurrentDfBit), kSwNoReference);
    const bool mf_level = IsMfLevel(c.p2, fs_.current_df());
    const uint8_t ref = ReferenceOf(c.p2);
    const AuthKey key = FindAuthKey(eeprom_, level, ref);
    if (key.entry) RequireNotBlocked(*key.entry);

    if (!CryptogramMatches(*key.key, *challenge, c.data))
        return {{}, key.entry ? CountFailure(*key.entry, eeprom_) : kSwVerifyFailedNoCount};
    if (key.entry) {
        CountSuccess(*key.entry, eeprom_);
        security_.GrantState(mf_level, key.entry->granted_state());
    } else {
        security_.GrantMaster(mf_level);
    }
    return {};
}

Card::Reply Card::ProvePin(KeyEntry& entry, ByteView pin) {
    RequireNotBlocked(entry);
    if (!PinMatches(entry, pin)) return {{}, CountFailure(entry, eeprom_)};
    CountSuccess(entry, eeprom_);
    return {};
}

// 00 20 00 ref [Lc PIN]: ref 00 the MF's internal PIN (its entry's use condition, the
// user PIN, must hold first), 81 key 01 of the current DF. The PIN is compared with the
// entry's value after padding with FF. Without data: the tries left (63Cx) or 6983.
Card::Reply Card::Verify(const Command& c) {
    Require(c.p1 == 0x00, kSwWrongParams);
    Node* level = (c.p2 & kCurrentDfBit) ? fs_.current_df() : fs_.mf();
    const bool mf_level = IsMfLevel(c.p2, fs_.current_df());
    KeyEntry& entry = FindPinEntry(level, ReferenceOf(c.p2));
    Require(security_.Allows(entry.use_condition(), *level), kSwSecurity);
    if (!c.has_data) {
        RequireNotBlocked(entry);
        return {{}, entry.counts_failures()
                        ? static_cast<uint16_t>(kSwVerifyFailed | entry.tries_left)
                        : kSwSuccess};
    }
    Require(!c.data.empty() && c.data.size() <= entry.value.size(), kSwLength);
    Reply reply = ProvePin(entry, c.data);
    if (reply.sw == kSwSuccess) security_.GrantState(mf_level, entry.granted_state());
    return reply;
}

// 80 5E 01 ref Lc  L1 old(L1) L2 new(L2): the old value is proved like VERIFY (and counts
// against the entry's tries); on success the new value, padded with FF, replaces it.
Card::Reply Card::ChangePin(const Command& c) {
    Require(c.p1 == 0x01, kSwWrongParams);
    Require(c.has_data, kSwLength);
    Node* level = (c.p2 & kCurrentDfBit) ? fs_.current_df() : fs_.mf();
    const bool mf_level = IsMfLevel(c.p2, fs_.current_df());
    KeyEntry& entry = FindPinEntry(level, ReferenceOf(c.p2));
    Require(security_.Allows(entry.use_condition(), *level), kSwSecurity);

    ByteCursor in(c.data);
    const auto old_length = in.take_u8();
    const auto old_pin = old_length ? in.take(*old_length) : std::nullopt;
    const auto new_length = in.take_u8();
    const auto new_pin = new_length ? in.take(*new_length) : std::nullopt;
    Require(old_pin && new_pin && in.empty(), kSwData);
    const size_t capacity = entry.value.size();
    Require(!old_pin->empty() && old_pin->size() <= capacity, kSwData);
    Require(!new_pin->empty() && new_pin->size() <= capacity, kSwData);

    Reply reply = ProvePin(entry, *old_pin);
    if (reply.sw != kSwSuccess) return reply;
    entry.value = PadPin(*new_pin, capacity);
    eeprom_.Touch();
    security_.GrantState(mf_level, entry.granted_state());
    return reply;
}

}  // namespace qx::token
