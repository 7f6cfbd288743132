// PIN services. The user PIN (card key 01) and the administrator PIN (key 02) are kept by
// the card as triple-DES keys: a PIN is proved by external authentication under its PIN
// key (transformed PIN padded with FF to 16 bytes) and replaced by writing a new PIN key
// under secure messaging. References 00 and 81 are ordinary VERIFY / CHANGE PIN PINs.
#include <qxapp/smart_key.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include <openssl/crypto.h>

#include "card/auth_keys.h"
#include "crypto/secure_messaging.h"
#include "issue/card_layout.h"
#include "pin/dialogs.h"
#include "pin/pin_transform.h"
#include "common/bytes.h"
#include "session/card_transaction.h"

namespace {

namespace L = qx::layout;

constexpr size_t kMaxPin = 16;
constexpr std::array<uint8_t, 16> kPinChangeKey = {0x5c, 0x3e, 0x9a, 0x71, 0xd2, 0x04, 0x8b, 0xf6,
                                                   0xa1, 0xe0, 0x7c, 0x39, 0x58, 0xd4, 0xb2, 0xf0};
constexpr std::array<uint8_t, 3> kPinKeyEntryHeader = {0x00, 0x01, 0x01};
constexpr std::array<uint8_t, 5> kWritePinKeyHeader = {0x84, 0xD4, 0x01, 0xF1, 0x1C};
constexpr uint8_t kInternalPinReference = 0x00;
constexpr uint8_t kPersonPinReference = 0x81;

// Transformed PIN padded with FF to 16 bytes.
qx::SecureBytes PinKey(const uint8_t* pin, uint32_t length) {
    qx::SecureBytes key(kMaxPin, 0xFF);
    if (length) std::memcpy(key.data(), pin, length);
    qx::Transform_Pin(key.data(), static_cast<int32_t>(length));
    return key;
}

bool ValidPin(const uint8_t* pin, uint32_t length) { return length <= kMaxPin && (pin || length == 0); }

// Texts of the PIN error box.
const std::string kCaption = "PIN验证失败";
const std::string kLockedText = "验证失败!\r超过最大重试次数,PIN锁定!";
const std::string kDigitsOnlyText = "PIN码只能输入0~9的数字!";
const std::string kLengthText = "PIN长度错误!";

std::string RetryText(uint16_t status) {
    static constexpr char kDigits[] = "0123456789abcdef";
    return std::string("验证失败!\r还有") + kDigits[status & 0x0F] + "次机会!";
}

}  // namespace

// Proves the user PIN: EXTERNAL AUTHENTICATE 01 under the PIN key, then VERIFY of the
// internal PIN, which the card only accepts once key 01 is proved.
uint16_t CSmart_Key::Verify_MPin(const uint8_t* pin, uint32_t length) {
    qx::CardTransaction transaction(m_hReader);
    if (!ValidPin(pin, length)) return m_Status = qx::kStRefused;
    if (Prove_PinKey(L::kAuthUserPin, pin, length) != qx::kSwSuccess) return m_Status;
    const auto internal_pin = L::InternalPinValue();
    return Verify_Pin(internal_pin.data(), 6, kInternalPinReference);
}

// EXTERNAL AUTHENTICATE with the PIN key as the triple-DES key.
uint16_t CSmart_Key::Prove_PinKey(uint8_t reference, const uint8_t* pin, uint32_t length) {
    const qx::SecureBytes key = PinKey(pin, length);
    uint8_t challenge[8];
    if (Get_Challenge(challenge, sizeof challenge) != qx::kSwSuccess) return m_Status;
    uint8_t command[13] = {0x00, 0x82, 0x00, reference, 0x08};
    uint32_t cryptogram_length = 8;
    if (DES_Encrypt(key.data(), 16, challenge, 8, command + 5, &cryptogram_length, 0) != qx::kSwSuccess)
        return m_Status;
    uint8_t response[2];
    int16_t response_length = 0;
    return Send_Command(command, sizeof command, response, &response_length);
}

uint16_t CSmart_Key::Verify_PersonPin(const uint8_t* pin, uint32_t length) {
    qx::CardTransaction transaction(m_hReader);
    return Verify_Pin(pin, length, kPersonPinReference);
}

uint16_t CSmart_Key::Change_MPin(const uint8_t* data, uint32_t length) {
    qx::CardTransaction transaction(m_hReader);
    return Change_Pin(data, length, kInternalPinReference);
}

uint16_t CSmart_Key::Change_PersonPin(const uint8_t* data, uint32_t length) {
    qx::CardTransaction transaction(m_hReader);
    return Change_Pin(data, length, kPersonPinReference);
}

uint16_t CSmart_Key::VerifyPin() {
    qx::CardTransaction transaction(m_hReader);
    if (m_PinLen != 0) return Verify_MPin(m_Pin, m_PinLen);
    for (;;) {
        qx::SecureBytes pin(kMaxPin);
        int16_t length = 0;
        if (qx::Ask_Pin(pin.data(), &length) != 1) return m_Status = qx::kStPinCancelled;
        const uint32_t n = length < 0 ? 0 : std::min<uint32_t>(static_cast<uint32_t>(length), kMaxPin);
        const uint16_t status = Verify_MPin(pin.data(), n);
        if (status == qx::kSwSuccess) {
            Cache_Pin(pin.data(), n);
            return m_Status;
        }
        // A reader, host cryptography or configuration failure (0xExxx) says nothing about
        // the PIN: asking again cannot help, and "wrong PIN length" would mislead. With a
        // card gone, a user who keeps pressing OK would otherwise be asked forever.
        if ((status & 0xF000) == 0xE000) return m_Status;
        if (status == qx::kSwVerifyFailed || status == qx::kSwAuthBlocked) {
            qx::Show_MessageBox(kCaption, kLockedText);
            return m_Status = qx::kStPinCancelled;
        }
        const std::string& text = qx::IsVerifyFailed(status) ? RetryText(status)
                                  : status == qx::kSwWrongData ? kDigitsOnlyText
                                                                : kLengthText;
        if (qx::Show_MessageBox(kCaption, text) != 1) return m_Status = qx::kStPinCancelled;
    }
}

void CSmart_Key::Cache_Pin(const uint8_t* pin, uint32_t length) {
    length = std::min<uint32_t>(length, sizeof m_Pin);
    OPENSSL_cleanse(m_Pin, sizeof m_Pin);
    if (length) std::memcpy(m_Pin, pin, length);
    m_PinLen = static_cast<uint8_t>(length);
}

// The new key travels as 00 01 01 + key under the PIN-change key, with a fresh challenge.
uint16_t CSmart_Key::Write_UserPinKey(const uint8_t* pin, uint32_t length) {
    const qx::SecureBytes key = PinKey(pin, length);
    uint8_t challenge[8];
    if (Get_Challenge(challenge, sizeof challenge) != qx::kSwSuccess) return m_Status;
    qx::SecureBytes wrapped(40);
    uint16_t wrapped_length = static_cast<uint16_t>(wrapped.size());
    m_Status = qx::Wrap_SMCommand(challenge, kWritePinKeyHeader.data(), kPinKeyEntryHeader.data(),
                                  kPinKeyEntryHeader.size(), key.data(), 16, kPinChangeKey.data(), 16,
                                  wrapped.data(), &wrapped_length);
    // A failed wrap would send garbage under a MAC; stop instead.
    if (m_Status != qx::kSwSuccess) return m_Status;
    const uint8_t p1 = kWritePinKeyHeader[2], p2 = kWritePinKeyHeader[3];
    if (Write_Key(&p1, &p2, wrapped.data(), wrapped_length, 1) != qx::kSwSuccess) return m_Status;
    Cache_Pin(key.data(), length);
    return m_Status;
}

uint16_t CSmart_Key::ChangePin(const uint8_t* old_pin, uint32_t old_length, const uint8_t* new_pin,
                               uint32_t new_length) {
    qx::CardTransaction transaction(m_hReader);
    // An empty new PIN would make the PIN key sixteen FF bytes, proved by an empty entry,
    // and could not even be cached (a length of 0 means no PIN cached).
    if (!ValidPin(old_pin, old_length) || !ValidPin(new_pin, new_length) || new_length == 0)
        return m_Status = qx::kStRefused;
    if (Verify_MPin(old_pin, old_length) != qx::kSwSuccess) return m_Status;
    return Write_UserPinKey(new_pin, new_length);
}

// Input: L1, administrator PIN (L1 bytes), L2, new user PIN (L2 bytes). The second
// argument has never been used by this method, so callers pass anything, often 0: 0 means
// "not given" and the input is read within the format's own bound; any other value also
// bounds it. PINs over 16 bytes, an empty new PIN and lengths running past the bound are
// refused before anything is sent.
uint16_t CSmart_Key::UnBlockPin(const uint8_t* input, uint32_t length) {
    qx::CardTransaction transaction(m_hReader);
    if (!input) return m_Status = qx::kStRefused;
    constexpr uint32_t kFormatBound = 1 + kMaxPin + 1 + kMaxPin;
    // Without a length, bytes past the embedded lengths are never touched: the cursor reads
    // L1, then at most L1 bytes, L2 and L2 bytes, all checked against 16 before taken.
    const uint32_t bound = length == 0 ? kFormatBound : length;
    qx::ByteCursor cursor({input, bound});
    const auto l1 = cursor.take_u8();
    const auto admin = l1 && *l1 <= kMaxPin ? cursor.take(*l1) : std::nullopt;
    const auto l2 = admin ? cursor.take_u8() : std::nullopt;
    const auto user = l2 && *l2 >= 1 && *l2 <= kMaxPin ? cursor.take(*l2) : std::nullopt;
    if (!user) return m_Status = qx::kStRefused;

    if (Prove_PinKey(L::kAuthAdminPin, admin->data(), static_cast<uint32_t>(admin->size())) != qx::kSwSuccess)
        return m_Status;
    return Write_UserPinKey(user->data(), static_cast<uint32_t>(user->size()));
}
