// Which key proves which key reference, and the issuer key from the key store.
#include <algorithm>

#include <qxapp/status.h>

#include "card/auth_keys.h"
#include "platform/config/issuer_key_store.h"

namespace qx {

bool IsAuthKeyType(uint8_t key_type) {
    switch (key_type) {
        case 0x00: case 0x01: case 0x03: case 0x80: case 0x81: case 0x83:
            return true;
        default:
            return false;
    }
}

bool Select_AuthKey(uint8_t key_type, uint8_t* key, int16_t* key_length) {
    int16_t length = 0;
    const bool known = key && IsAuthKeyType(key_type);
    if (known && key_type == 0x00) {
        int16_t stored = 0;
        Read_IssuerKey(key, &stored);
        length = kAuthKeyLength;
    } else if (known) {
        std::copy(kDefaultCardKey.begin(), kDefaultCardKey.end(), key);
        length = kAuthKeyLength;
    }
    if (key_length) *key_length = length;
    return known;
}

uint16_t Read_IssuerKey(uint8_t* key, int16_t* length) {
    if (!key) return kStRefused;
    const auto value = config::ReadIssuerKeyValue();
    if (!value) return kStRefused;
    const size_t n = std::min(value->size(), kAuthKeyLength);
    for (size_t i = 0; i < n; ++i) key[i] = static_cast<uint8_t>((*value)[i] ^ kIssuerKeyMask[i]);
    if (length) *length = static_cast<int16_t>(value->size());
    return kSwSuccess;
}

}  // namespace qx
