/*
 * Finds the keys and PINs a command names and checks proofs against them. FindAuthKey and
 * FindPinEntry resolve a reference through the level and its key file. RequireNotBlocked, then
 * CryptogramMatches or PinMatches, then CountFailure or CountSuccess make up one proof. Those last
 * two call Touch on the EEPROM only when a retry counter actually changes.
 */
#include "key_store.h"

#include <openssl/crypto.h>

#include "card_status.h"
#include "file_system.h"
#include "platform/maths/maths.h"

namespace qx::token {

AuthKey FindAuthKey(Eeprom& eeprom, Node* level, uint8_t ref) {
    // Reference 0 falls back to the transport key when there is no level, or when the level is the
    // MF and no master key is loaded. A DF without a master key has no key 00. A null entry means
    // there is no retry counter to update.
    if (ref == 0) {
        if (!level) return {&eeprom.transport_key, nullptr};
        if (level->master_key) return {&*level->master_key, nullptr};
        if (level->kind == FileKind::kMf) return {&eeprom.transport_key, nullptr};
        Fail(kSwNoReference);
    }
    Require(level != nullptr, kSwNoReference);
    Node* key_file = FileSystem::KeyFileOf(*level);
    Require(key_file != nullptr, kSwNoReference);
    KeyEntry* entry = FindEntry(*key_file, KeyEntry::kClassKey, ref);
    // Only 16-byte entries serve; a key-class entry of any other length counts as absent.
    Require(entry != nullptr && entry->value.size() == kKeySize, kSwNoReference);
    return {&entry->value, entry};
}

const SecureBytes& LoadedMasterKey(const Node& level) {
    Require(level.master_key.has_value(), kSwConditions);
    return *level.master_key;
}

KeyEntry* FindEntry(Node& key_file, uint8_t entry_class, uint8_t ref) {
    for (auto& entry : key_file.keys)
        if (entry.entry_class() == entry_class && entry.reference() == ref) return &entry;
    return nullptr;
}

KeyEntry& FindPinEntry(Node* level, uint8_t ref) {
    Require(level != nullptr, kSwNoReference);
    Node* key_file = FileSystem::KeyFileOf(*level);
    Require(key_file != nullptr, kSwNoReference);
    // The PIN class is searched first, so when a PIN and a key share a reference, the PIN wins.
    if (KeyEntry* pin = FindEntry(*key_file, KeyEntry::kClassPin, ref)) return *pin;
    if (KeyEntry* key = FindEntry(*key_file, KeyEntry::kClassKey, ref)) return *key;
    Fail(kSwNoReference);
}

void RequireNotBlocked(const KeyEntry& entry) {
    Require(!entry.counts_failures() || entry.tries_left != 0, kSwBlocked);
}

uint16_t CountFailure(KeyEntry& entry, Eeprom& eeprom) {
    if (!entry.counts_failures()) return kSwVerifyFailedNoCount;
    // The counter stops at 0 instead of wrapping. With 3 tries left it drops to 2, and the answer
    // carries 2 in its low bits (63C2).
    if (entry.tries_left > 0) {
        --entry.tries_left;
        eeprom.Touch();
    }
    return static_cast<uint16_t>(kSwVerifyFailed | entry.tries_left);
}

void CountSuccess(KeyEntry& entry, Eeprom& eeprom) {
    // When the counter is already full, nothing is marked touched, so a success does not force a
    // commit.
    if (!entry.counts_failures() || entry.tries_left == entry.retry_limit()) return;
    entry.tries_left = entry.retry_limit();
    eeprom.Touch();
}

bool CryptogramMatches(ByteView key, const Challenge& challenge, ByteView cryptogram) {
    if (key.size() != kKeySize || cryptogram.size() != kChallengeSize) return false;
    uint8_t expected[kChallengeSize];
    uint32_t length = sizeof expected;
    if (MathTripleDesEncrypt(challenge.data(), kChallengeSize, key.data(), kKeySize, 0, expected,
                             &length) != kSwSuccess ||
        length != kChallengeSize)
        Fail(kSwInternal);
    // The comparison takes the same time whether or not it matches, and the expected cryptogram is
    // wiped from the stack afterwards.
    const bool match = CRYPTO_memcmp(expected, cryptogram.data(), kChallengeSize) == 0;
    OPENSSL_cleanse(expected, sizeof expected);
    return match;
}

SecureBytes PadPin(ByteView pin, size_t length) {
    SecureBytes padded(pin);
    padded.resize(length, 0xFF);
    return padded;
}

bool PinMatches(const KeyEntry& entry, ByteView pin) {
    // A 4-byte PIN 31 32 33 34 against an 8-byte value is compared as 31 32 33 34 FF FF FF FF.
    if (pin.size() > entry.value.size()) return false;
    const SecureBytes padded = PadPin(pin, entry.value.size());
    return CRYPTO_memcmp(padded.data(), entry.value.data(), padded.size()) == 0;
}

}  // namespace qx::token
