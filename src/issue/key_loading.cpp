#include <qxapp/smart_key.h>

#include <array>

#include "crypto/secure_messaging.h"
#include "issue/card_layout.h"
#include "issue/card_master_key.h"

namespace qx {

std::array<uint8_t, 16> g_CardMasterKey = layout::kDefaultCardKey;

const uint8_t* WrappingKeyFor(layout::WrapKey key) {
    switch (key) {
        case layout::WrapKey::kZero: return layout::kZeroKey.data();
        case layout::WrapKey::kCardMasterKey: return g_CardMasterKey.data();
        case layout::WrapKey::kDefaultCardKey: break;
    }
    return layout::kDefaultCardKey.data();
}

}  // namespace qx

// A failed wrap stops the load: sending a half-built data field would only earn a MAC
// error from the card and hide the real cause.
uint16_t CSmart_Key::Load_KeyEntry(const qx::layout::KeyEntry& entry, const uint8_t* value) {
    uint8_t challenge[8];
    if (Get_Challenge(challenge, sizeof challenge) != qx::kSwSuccess) return m_Status;
    qx::SecureBytes wrapped(64);
    uint16_t wrapped_length = static_cast<uint16_t>(wrapped.size());
    m_Status = qx::Wrap_SMCommand(challenge, entry.wrap_header.data(), entry.entry_header.data(),
                                  static_cast<uint16_t>(entry.entry_header.size()), value, entry.value_length,
                                  qx::WrappingKeyFor(entry.wrap_key), 16, wrapped.data(), &wrapped_length);
    if (m_Status != qx::kSwSuccess) return m_Status;
    return Write_Key(&entry.p1, &entry.p2, wrapped.data(), wrapped_length, 1);
}
