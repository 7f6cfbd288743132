// GET CHALLENGE and EXTERNAL AUTHENTICATE: the host proves a card key by enciphering a
// fresh 8-byte challenge with triple DES (ECB) under it.
#include <qxapp/smart_key.h>

#include <cstring>

#include "card/auth_keys.h"
#include "card/command_limits.h"
#include "platform/maths/maths.h"
#include "session/apdu.h"
#include "common/bytes.h"
#include "session/card_transaction.h"

namespace {

constexpr size_t kCryptogramLength = 8;

// 3DES-ECB of the challenge under a 16-byte key.
uint16_t Cryptogram(const uint8_t* challenge, const uint8_t* key, uint32_t key_length,
                    uint8_t (&cryptogram)[kCryptogramLength]) {
    uint32_t length = kCryptogramLength;
    uint16_t sw = qx::MathTripleDesEncrypt(challenge, qx::kAuthChallengeLength, key, key_length, 0,
                                           cryptogram, &length);
    if (sw == qx::kSwSuccess && length != kCryptogramLength) sw = qx::kMathFailure;
    return sw;
}

}  // namespace

// Counts 4 and 8 are the card's GET CHALLENGE; any other count (at most 256) is random
// bytes from the host.
uint16_t CSmart_Key::Get_Challenge(uint8_t* out, uint32_t count) {
    if ((count > 0 && !out) || count > static_cast<uint32_t>(qx::card::kMaxResponse))
        return m_Status = qx::kStRefused;
    uint8_t work[qx::card::kMaxResponse] = {};
    if (count == 4 || count == 8) {
        const auto apdu = qx::CommandApdu::WithLe(0x00, 0x84, 0x00, 0x00, count);
        int16_t received = static_cast<int16_t>(count);
        m_Status = Send_Command(apdu.data(), apdu.length(), work, &received);
        // A short challenge would leave bytes of it unset.
        if (m_Status == qx::kSwSuccess && received != static_cast<int16_t>(count))
            m_Status = qx::kRdTransmission;
    } else {
        m_Status = qx::MathRandomBytes(count, work);
    }
    if (m_Status == qx::kSwSuccess && count > 0) std::memcpy(out, work, count);
    return m_Status;
}

// Key type 00 (the card master key) is first tried as an all-zero key, the key of a
// card that has not been issued yet; only if the card refuses it is the issuer key read.
// Types without a key are refused (status 0) before anything is sent.
uint16_t CSmart_Key::External_Authenticate(uint8_t key_type) {
    qx::CardTransaction transaction(m_hReader);
    if (!qx::IsAuthKeyType(key_type)) return m_Status = qx::kStRefused;

    qx::SecureBytes key(qx::kAuthKeyLength, 0x00);
    uint8_t challenge[qx::kAuthChallengeLength];
    uint8_t cryptogram[kCryptogramLength];
    auto authenticate = [&](uint8_t reference) {
        const auto apdu = qx::CommandApdu::WithData(0x00, 0x82, 0x00, reference, cryptogram);
        uint8_t response[qx::card::kMaxResponse];
        int16_t received = qx::card::kMaxResponse;
        return Send_Command(apdu->data(), apdu->length(), response, &received);
    };

    if (key_type == 0x00 && Get_Challenge(challenge, qx::kAuthChallengeLength) == qx::kSwSuccess) {
        m_Status = Cryptogram(challenge, key.data(), qx::kAuthKeyLength, cryptogram);
        if (m_Status == qx::kSwSuccess && authenticate(0x00) == qx::kSwSuccess) return m_Status;
    }

    int16_t key_length = 0;
    if (const uint16_t selected = qx::Select_AuthKey(key_type, key.data(), &key_length); selected != qx::kSwSuccess)
        return m_Status = selected;
    if (Get_Challenge(challenge, qx::kAuthChallengeLength) != qx::kSwSuccess) return m_Status;
    m_Status = Cryptogram(challenge, key.data(), static_cast<uint32_t>(key_length), cryptogram);
    // A cryptogram that could not be computed is not sent.
    if (m_Status != qx::kSwSuccess) return m_Status;
    return authenticate(key_type);
}
