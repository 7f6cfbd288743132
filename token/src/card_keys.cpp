// WRITE KEY and UNBLOCK: keys and PINs that only travel under secure messaging.
#include <algorithm>
#include <array>

#include "card.h"
#include "card_status.h"
#include "key_store.h"
#include "sm_unwrap.h"

namespace qx::token {
namespace {

// Wraps PIN replacements (WRITE KEY 01 F1).
constexpr std::array<uint8_t, kKeySize> kPinChangeKey = {0x5c, 0x3e, 0x9a, 0x71, 0xd2, 0x04,
                                                         0x8b, 0xf6, 0xa1, 0xe0, 0x7c, 0x39,
                                                         0x58, 0xd4, 0xb2, 0xf0};
// Wraps the first master key of a level (WRITE KEY 01 00).
constexpr std::array<uint8_t, kKeySize> kZeroKey{};

constexpr uint16_t kLoadMasterKey = 0x0100;
constexpr uint16_t kWriteEntry = 0x0001;
constexpr uint16_t kReplaceUserPin = 0x01F1;
constexpr uint8_t kUserPinRef = 0x01;
constexpr size_t kMaxPin = 16;
constexpr uint8_t kMaxRetryLimit = 0x0F;  // the count must fit the x of 63Cx

// 00 00 00 + key (master key) and 00 01 01 + key (user PIN key): a 3-byte header.
SecureBytes ShortEntryValue(const SecureBytes& plain, std::array<uint8_t, 3> header) {
    Require(plain.size() == 3 + kKeySize && std::equal(header.begin(), header.end(), plain.data()),
            kSwData);
    return SecureBytes(plain.view().subspan(3));
}

// header(8) + value: 8 bytes for a PIN (class 1F), 16 for keys (classes 00 and 1A).
KeyEntry ParseEntry(const SecureBytes& plain) {
    Require(plain.size() > KeyEntry::kHeaderSize, kSwData);
    KeyEntry entry;
    std::copy_n(plain.data(), KeyEntry::kHeaderSize, entry.header.begin());
    size_t value_size = 0;
    switch (entry.entry_class()) {
        case KeyEntry::kClassPin: value_size = 8; break;
        case KeyEntry::kClassKey:
        case KeyEntry::kClassInternal: value_size = kKeySize; break;
        default: Fail(kSwData);
    }
    Require(plain.size() == KeyEntry::kHeaderSize + value_size, kSwData);
    Require(entry.retry_limit() <= kMaxRetryLimit, kSwData);
    entry.value = SecureBytes(plain.view().subspan(KeyEntry::kHeaderSize));
    entry.tries_left = entry.retry_limit();
    return entry;
}

}  // namespace

Card::Reply Card::WriteKeyPlain(const Command&) { Fail(kSwSecurity); }

KeyEntry& Card::UserPinEntry() {
    Node* mf = fs_.mf();
    Require(mf != nullptr, kSwConditions);
    Node* key_file = FileSystem::KeyFileOf(*mf);
    Require(key_file != nullptr, kSwNoReference);
    KeyEntry* entry = FindEntry(*key_file, KeyEntry::kClassKey, kUserPinRef);
    Require(entry != nullptr, kSwNoReference);
    return *entry;
}

// 84 D4 P1 P2 Lc  3DES(key, L || entry || 80 00..) || MAC(4). The pending challenge is
// used up by every attempt.
Card::Reply Card::WriteKey(const Command& c) {
    const std::optional<Challenge> challenge = security_.TakeChallenge();
    Require(challenge.has_value(), kSwConditions);

    switch (c.p1p2()) {
        case kLoadMasterKey: {
            // Only once per level, and only by whoever may administer the level: the
            // zero wrapping key proves nothing by itself.
            Node& level = fs_.RequireCurrentDf();
            Require(!level.master_key.has_value(), kSwConditions);
            Require(security_.MasterOf(level), kSwSecurity);
            const SecureBytes plain =
                UnwrapSm(*challenge, c.header, c.data, kZeroKey, SmPadding::kAlways);
            level.master_key = ShortEntryValue(plain, {0x00, 0x00, 0x00});
            eeprom_.Touch();
            return {};
        }
        case kWriteEntry: {
            Node& level = fs_.RequireCurrentDf();
            Node* key_file = FileSystem::KeyFileOf(level);
            Require(key_file != nullptr, kSwNotFound);
            const SecureBytes& wrapping = LoadedMasterKey(level);
            Require(security_.Allows(key_file->creation_byte(5), level), kSwSecurity);
            const SecureBytes plain =
                UnwrapSm(*challenge, c.header, c.data, wrapping, SmPadding::kAlways);
            KeyEntry entry = ParseEntry(plain);
            KeyEntry* existing = FindEntry(*key_file, entry.entry_class(), entry.reference());
            const size_t after =
                key_file->key_bytes() - (existing ? existing->stored_size() : 0) + entry.stored_size();
            Require(after <= key_file->size && (existing || key_file->keys.size() < kMaxKeyEntries),
                    kSwNoMemory);
            if (existing) *existing = std::move(entry);
            else key_file->keys.push_back(std::move(entry));
            eeprom_.Touch();
            return {};
        }
        case kReplaceUserPin: {
            KeyEntry& pin = UserPinEntry();
            Require(security_.UserPinProven() || security_.AdminPinProven(), kSwSecurity);
            const SecureBytes plain =
                UnwrapSm(*challenge, c.header, c.data, kPinChangeKey, SmPadding::kAlways);
            pin.value = ShortEntryValue(plain, {0x00, kUserPinRef, kUserPinRef});
            pin.tries_left = pin.retry_limit();
            eeprom_.Touch();
            return {};
        }
        default: Fail(kSwP1P2);
    }
}

// 84 24 00 01 Lc  3DES(card master key, L || new PIN [|| 80 00..]) || MAC(4): sets the
// user PIN key to the new PIN padded with FF and gives it back all its tries.
Card::Reply Card::Unblock(const Command& c) {
    const std::optional<Challenge> challenge = security_.TakeChallenge();
    Require(challenge.has_value(), kSwConditions);
    Require(c.p1 == 0x00 && c.p2 == kUserPinRef, kSwP1P2);
    KeyEntry& pin = UserPinEntry();
    const SecureBytes& master = LoadedMasterKey(*fs_.mf());
    const SecureBytes new_pin =
        UnwrapSm(*challenge, c.header, c.data, master, SmPadding::kWhenNeeded);
    Require(!new_pin.empty() && new_pin.size() <= kMaxPin, kSwData);
    pin.value = PadPin(new_pin, kKeySize);
    pin.tries_left = pin.retry_limit();
    eeprom_.Touch();
    return {};
}

}  // namespace qx::token
