// Resetting a PIN with the issuer key: the new PIN (as given, untransformed) travels
// enciphered under the issuer key, with a MAC over a fresh challenge and the command
// header.
#include <qxapp/smart_key.h>

#include <array>

#include "card/auth_keys.h"
#include "crypto/secure_messaging.h"
#include "issue/card_layout.h"
#include "common/bytes.h"
#include "session/card_transaction.h"

namespace {

constexpr uint32_t kMaxPin = 16;
constexpr uint8_t kUserPinReference = 0x01;
// The personal PIN's reset reference, the one its MAC header has always carried.
constexpr uint8_t kPersonPinReference = 0xC3;

}  // namespace


uint16_t CSmart_Key::UnBlock_MPin(const uint8_t* new_pin, uint32_t length) {
    qx::CardTransaction transaction(m_hReader);
    return Unblock_WithIssuerKey(new_pin, length, kUserPinReference);
}

uint16_t CSmart_Key::UnBlock_PersonPin(const uint8_t* new_pin, uint32_t length) {
    qx::CardTransaction transaction(m_hReader);
    return Unblock_WithIssuerKey(new_pin, length, kPersonPinReference);
}

// Shared by UnBlock_MPin and UnBlock_PersonPin, which differ only in P2. The header under
// the MAC is the header sent, Lc included, so PINs of 8 bytes and more (16 enciphered
// bytes) are covered correctly too. An empty new PIN is refused like one over 16 bytes:
// it would leave a PIN key of sixteen FF bytes.
uint16_t CSmart_Key::Unblock_WithIssuerKey(const uint8_t* new_pin, uint32_t length, uint8_t reference) {
    if (length == 0 || length > kMaxPin || !new_pin) return m_Status = qx::kStRefused;
    // Without an issuer key in the store the key stays the default card key: that is the
    // card master key a card issued without one received, so its PIN can be reset too
    // (an all-zero key could never reset any card).
    qx::SecureBytes key(qx::layout::kDefaultCardKey);
    int16_t key_length = 0;
    m_Status = qx::Select_AuthKey(qx::layout::kAuthCardMasterKey, key.data(), &key_length);
    if (m_Status != qx::kSwSuccess) return m_Status;

    qx::SecureBytes enciphered(32);
    uint32_t enciphered_length = static_cast<uint32_t>(enciphered.size());
    m_Status = qx::Encrypt_SMData(key.data(), 16, new_pin, length, enciphered.data(), &enciphered_length);
    if (m_Status != qx::kSwSuccess) return m_Status;

    uint8_t challenge[8];
    if (Get_Challenge(challenge, sizeof challenge) != qx::kSwSuccess) return m_Status;

    qx::SecureBytes data;
    data.append(std::array<uint8_t, 5>{0x84, 0x24, 0x00, reference, static_cast<uint8_t>(enciphered_length + 4)});
    data.append({enciphered.data(), enciphered_length});
    uint8_t mac[4];
    m_Status = qx::Compute_SMMac(key.data(), 16, challenge, data.data(), static_cast<uint32_t>(data.size()), mac);
    if (m_Status != qx::kSwSuccess) return m_Status;

    qx::SecureBytes command_data({enciphered.data(), enciphered_length});
    command_data.append(mac);
    return UnBlock_Pin(command_data.data(), static_cast<uint32_t>(command_data.size()), reference);
}
