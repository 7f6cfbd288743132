// Which key proves which key reference, and the issuer key from the key store.
#include <algorithm>
#include <string>

#include <qxapp/status.h>

#include "card/auth_keys.h"
#include "platform/config/issuer_key_store.h"
#include "session/trace.h"

namespace qx {

bool IsAuthKeyType(uint8_t key_type) {
    switch (key_type) {
        case 0x00: case 0x01: case 0x03: case 0x80: case 0x81: case 0x83:
            return true;
        default:
            return false;
    }
}

uint16_t Select_AuthKey(uint8_t key_type, uint8_t* key, int16_t* key_length) {
    if (key_length) *key_length = 0;
    if (!key || !IsAuthKeyType(key_type)) return kStRefused;
    if (key_type == 0x00) {
        int16_t stored = 0;
        // A missing issuer key is the normal case of cards issued without one; a file that
        // is there but refused means the operator meant to use it, and going on with
        // another key would issue or address the card under the wrong master key.
        if (Read_IssuerKey(key, &stored) == kStIssuerKeyRefused) return kStIssuerKeyRefused;
    } else {
        std::copy(kDefaultCardKey.begin(), kDefaultCardKey.end(), key);
    }
    if (key_length) *key_length = kAuthKeyLength;
    return kSwSuccess;
}

uint16_t Read_IssuerKey(uint8_t* key, int16_t* length) {
    if (!key) return kStRefused;
    const auto file = config::ReadIssuerKeyValue();
    if (file.outcome == config::PrivateFile::Outcome::kRefused) {
        trace::Comment(std::string("issuer.key refused: ") + file.reason);
        return kStIssuerKeyRefused;
    }
    if (file.outcome != config::PrivateFile::Outcome::kRead) return kStRefused;
    const size_t n = std::min(file.value.size(), kAuthKeyLength);
    for (size_t i = 0; i < n; ++i) key[i] = static_cast<uint8_t>(file.value[i] ^ kIssuerKeyMask[i]);
    if (length) *length = static_cast<int16_t>(file.value.size());
    return kSwSuccess;
}

}  // namespace qx
