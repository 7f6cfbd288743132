// The doors of token_services.h: PIN proofs without a dialog and the raw private-key
// operation, for clients that build their own RSA blocks.
#include <qxapp/token_services.h>

#include <openssl/crypto.h>

#include "issue/card_layout.h"
#include "keys/key_slots.h"
#include "platform/maths/maths.h"
#include "session/bytes.h"
#include "session/capability_flags.h"

namespace qx {
namespace {

constexpr size_t kMaxPin = 16;
constexpr uint8_t kSignIns = 0xF2;

// A PIN must be 1 to 16 bytes with non-null data.
bool ValidPin(std::span<const uint8_t> pin) { return !pin.empty() && pin.size() <= kMaxPin && pin.data(); }

}  // namespace

// The class lets this one struct in, so its public header names no C++20 type.
struct detail::TokenServices {
static uint16_t LoginUser(CSmart_Key& key, std::span<const uint8_t> pin) {
    // The cache is cleared before any check, so a refused or failed login leaves no PIN cached;
    // the PIN is cached again only after the card accepts it.
    key.Cache_Pin(nullptr, 0);
    if (!ValidPin(pin)) return key.m_Status = kStRefused;
    const auto length = static_cast<uint32_t>(pin.size());
    if (key.Verify_MPin(pin.data(), length) == kSwSuccess) key.Cache_Pin(pin.data(), length);
    return key.m_Status;
}

static uint16_t ProveAdminPin(CSmart_Key& key, std::span<const uint8_t> pin) {
    if (!ValidPin(pin)) return key.m_Status = kStRefused;
    // The administrator PIN is only proven to the card and never cached.
    return key.Prove_PinKey(layout::kAuthAdminPin, pin.data(), static_cast<uint32_t>(pin.size()));
}

static void ForgetUserPin(CSmart_Key& key) { key.Cache_Pin(nullptr, 0); }

static uint16_t PrivateKeyOperation(CSmart_Key& key, int16_t kind, std::span<const uint8_t> operand,
                                    std::span<uint8_t> result) {
    // Only kinds 0 and 1 reach the key-slot lookup.
    if ((kind != 0 && kind != 1) || !operand.data() || !result.data()) return key.m_Status = kStRefused;
    // Any other signing mode returns the stored status unchanged, as in Sign_WithKind.
    if (g_DigitalSign_Mode != 0 && g_DigitalSign_Mode != 1) return key.m_Status;
    RSA_KEY_PROPERTY property;
    if (key.Read_RSAKeyProperty(&property) != kSwSuccess) return key.m_Status;
    const keys::KeySlot* slot = keys::SelectedSlot(property, static_cast<keys::KeyKind>(kind));
    if (!slot) return key.m_Status = kStRefused;
    const uint32_t k = slot->ModulusLength();
    // Operand and result must each be exactly one modulus length; no padding is applied here.
    if (operand.size() != k || result.size() != k) return key.m_Status = kStRefused;

    if (g_DigitalSign_Mode == 0) {
        if (key.VerifyPin() != kSwSuccess) return key.m_Status;
        if (key.Select_File(slot->private_file.data()) != kSwSuccess) return key.m_Status;
        // RSA_CardBlock copies into result only when the card returns exactly k bytes.
        return key.RSA_CardBlock(kSignIns, operand.data(), k, result.data());
    }
    SecureBytes buffers(129 + 5 * 65);
    // One wiping buffer of 454 bytes backs every key component: the first 129 bytes, then five
    // 65-byte areas at offsets 129, 194, 259, 324 and 389.
    PRIVATE_KEY record{0, buffers.data(), buffers.data() + 129, buffers.data() + 194,
                       buffers.data() + 259, buffers.data() + 324, buffers.data() + 389};
    if (key.Load_PrivateKeyBlob(slot->private_file.data(), &record) != kSwSuccess) return key.m_Status;
    // A key record whose size differs from the slot's is refused before it is used.
    if (record.bits != slot->bits) return key.m_Status = kStRefused;
    SecureBytes out(k);
    uint32_t out_length = k;
    // The result is built in a wiping buffer and copied to the caller only after its length checks
    // out, so result is untouched on failure.
    const uint32_t failed = MathRsaPrivate(out.data(), &out_length, operand.data(), k, &record);
    // A nonzero failure code from the maths routine is narrowed to 16 bits and stored as the
    // status.
    if (failed) return key.m_Status = static_cast<uint16_t>(failed);
    if (out_length != k) return key.m_Status = kStRefused;
    std::copy(out.data(), out.data() + k, result.data());
    return key.m_Status = kSwSuccess;
}
};

uint16_t LoginUser(CSmart_Key& key, std::span<const uint8_t> pin) { return detail::TokenServices::LoginUser(key, pin); }
uint16_t ProveAdminPin(CSmart_Key& key, std::span<const uint8_t> pin) {
    return detail::TokenServices::ProveAdminPin(key, pin);
}
void ForgetUserPin(CSmart_Key& key) { detail::TokenServices::ForgetUserPin(key); }
uint16_t PrivateKeyOperation(CSmart_Key& key, int16_t kind, std::span<const uint8_t> operand,
                             std::span<uint8_t> result) {
    return detail::TokenServices::PrivateKeyOperation(key, kind, operand, result);
}

}  // namespace qx
