// Keys as the card keeps them: the level master keys (in the directory nodes), the
// entries of the key files, their retry counters, and the checks made against them.
#pragma once

#include <cstdint>

#include "eeprom.h"
#include "node.h"
#include "security_state.h"
#include "common/bytes.h"

namespace qx::token {

// The key that EXTERNAL AUTHENTICATE names: a level master key (entry == nullptr) or a
// key file entry.
struct AuthKey {
    const SecureBytes* key = nullptr;
    KeyEntry* entry = nullptr;
};

// Reference `ref` of `level`: 0 is the level's master key (for the MF, the transport key
// until a master key is loaded or while no MF exists: `level` null); any other reference
// a 16-byte key entry of the level's key file. 6A88 when there is no such key.
AuthKey FindAuthKey(Eeprom& eeprom, Node* level, uint8_t ref);

// The master key that wraps key writes of `level`; 6985 when none is loaded.
const SecureBytes& LoadedMasterKey(const Node& level);

// A key file entry by class and reference, or null.
KeyEntry* FindEntry(Node& key_file, uint8_t entry_class, uint8_t ref);
// The entry VERIFY / CHANGE PIN reference `ref` of `level` means: a PIN entry (class
// 1F) or a 16-byte key entry with that reference. 6A88 when there is none.
KeyEntry& FindPinEntry(Node* level, uint8_t ref);

// 6983 once a counting entry has no tries left.
void RequireNotBlocked(const KeyEntry& entry);
// A failed proof: counting entries lose a try and answer 63Cx (tries left), others 6300.
uint16_t CountFailure(KeyEntry& entry, Eeprom& eeprom);
// A successful proof restores the tries.
void CountSuccess(KeyEntry& entry, Eeprom& eeprom);

// 3DES-ECB (two-key) of the challenge under `key` equals `cryptogram`.
bool CryptogramMatches(ByteView key, const Challenge& challenge, ByteView cryptogram);
// The PIN, padded with FF to the entry's value length, equals the value. False for a PIN
// longer than the value.
bool PinMatches(const KeyEntry& entry, ByteView pin);
// `pin` padded with FF to `length` bytes.
SecureBytes PadPin(ByteView pin, size_t length);

}  // namespace qx::token
