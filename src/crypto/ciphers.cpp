// Symmetric ciphers: DES and triple DES, RC2 on the host; the card's own block cipher
// and its session-key command.
//
// The host workers' output buffer is not sized by their callers: `out` must hold
// in_length bytes (ECB) or in_length - 8 bytes (CBC, where the input starts with the
// IV), and the workers never write more than that.
#include <qxapp/smart_key.h>

#include <cstring>

#include "card/command_limits.h"
#include "crypto/cipher_calls.h"
#include "platform/maths/maths.h"
#include "session/apdu.h"
#include "common/bytes.h"
#include "session/card_transaction.h"

namespace {

using qx::cipher::Routine;

constexpr uint32_t kSsf33KeyLength = 16;
constexpr uint32_t kSsf33MaxInput = 240;   // + 16 key bytes = 256, sent as Lc 00
constexpr uint32_t kSsf33Block = 16;
constexpr int16_t kMaxSessionKeyData = 255;

// 8 bytes: single DES; 16 or 24: triple DES. Anything else has no routine.
Routine DesRoutine(bool encrypt, int32_t key_length) {
    if (key_length == 8) return encrypt ? qx::MathDesEncrypt : qx::MathDesDecrypt;
    if (key_length == 16 || key_length == 24)
        return encrypt ? qx::MathTripleDesEncrypt : qx::MathTripleDesDecrypt;
    return nullptr;
}

Routine Rc2Routine(bool encrypt, int32_t key_length) {
    if (key_length == 5 || key_length == 8 || key_length == 16)
        return encrypt ? qx::MathRc2Encrypt : qx::MathRc2Decrypt;
    return nullptr;
}

bool BuffersValid(const uint8_t* key, const uint8_t* in, uint32_t in_length, const uint8_t* out,
                  const uint32_t* out_length) {
    return key && out_length && (in_length == 0 || (in && out));
}

uint16_t Encrypt(const Routine& routine, const uint8_t* key, int32_t key_length, const uint8_t* in,
                 uint32_t in_length, uint8_t* out, uint32_t* out_length, int16_t mode) {
    if (!routine || !BuffersValid(key, in, in_length, out, out_length)) return qx::kStRefused;
    return qx::cipher::EncryptInCalls(routine, {key, static_cast<size_t>(key_length)},
                                      {in, in_length}, out, out_length, mode);
}

uint16_t Decrypt(const Routine& routine, const uint8_t* key, int32_t key_length, const uint8_t* in,
                 uint32_t in_length, uint8_t* out, uint32_t* out_length, int16_t mode) {
    if (out_length) *out_length = 0;
    if (!routine || !BuffersValid(key, in, in_length, out, out_length)) return qx::kStRefused;
    return qx::cipher::DecryptInCalls(routine, {key, static_cast<size_t>(key_length)},
                                      {in, in_length}, out, out_length, mode);
}

}  // namespace

uint16_t CSmart_Key::DES_Encrypt(const uint8_t* key, int32_t key_length, const uint8_t* in,
                                 uint32_t in_length, uint8_t* out, uint32_t* out_length,
                                 int16_t mode) {
    return m_Status = Encrypt(DesRoutine(true, key_length), key, key_length, in, in_length, out,
                              out_length, mode);
}

uint16_t CSmart_Key::DES_Decrypt(const uint8_t* key, int32_t key_length, const uint8_t* in,
                                 uint32_t in_length, uint8_t* out, uint32_t* out_length,
                                 int16_t mode) {
    return m_Status = Decrypt(DesRoutine(false, key_length), key, key_length, in, in_length, out,
                              out_length, mode);
}

uint16_t CSmart_Key::RC2_Encrypt(const uint8_t* key, int32_t key_length, const uint8_t* in,
                                 uint32_t in_length, uint8_t* out, uint32_t* out_length,
                                 int16_t mode) {
    return m_Status = Encrypt(Rc2Routine(true, key_length), key, key_length, in, in_length, out,
                              out_length, mode);
}

uint16_t CSmart_Key::RC2_Decrypt(const uint8_t* key, int32_t key_length, const uint8_t* in,
                                 uint32_t in_length, uint8_t* out, uint32_t* out_length,
                                 int16_t mode) {
    return m_Status = Decrypt(Rc2Routine(false, key_length), key, key_length, in, in_length, out,
                              out_length, mode);
}

// direction 0 encrypts, 1 decrypts; any other direction does nothing and is refused.
uint16_t CSmart_Key::EnDe_Software(int16_t direction, const uint8_t* key, int32_t key_length,
                                   const uint8_t* in, uint32_t in_length, uint8_t* out,
                                   uint32_t* out_length, int16_t mode) {
    if (direction == 0) return DES_Encrypt(key, key_length, in, in_length, out, out_length, mode);
    if (direction == 1) return DES_Decrypt(key, key_length, in, in_length, out, out_length, mode);
    return m_Status = qx::kStRefused;
}

uint16_t CSmart_Key::RC2_EnDe(int16_t direction, const uint8_t* key, int32_t key_length,
                              const uint8_t* in, uint32_t in_length, uint8_t* out,
                              uint32_t* out_length, int16_t mode) {
    if (direction == 0) return RC2_Encrypt(key, key_length, in, in_length, out, out_length, mode);
    if (direction == 1) return RC2_Decrypt(key, key_length, in, in_length, out, out_length, mode);
    return m_Status = qx::kStRefused;
}

// 80 F3 op 00 Lc key(16) input: the whole operation is one command. The card answers the
// transformed input, so `out` must hold in_length bytes; a longer answer is an exchange
// error, never written past that.
uint16_t CSmart_Key::SSF33_EnDe(uint8_t operation, const uint8_t* key, uint32_t key_length,
                                const uint8_t* in, uint32_t in_length, uint8_t* out,
                                uint32_t* out_length) {
    qx::CardTransaction transaction(m_hReader);
    if (!out_length) return m_Status = qx::kStRefused;
    *out_length = 0;
    if (!key || key_length != kSsf33KeyLength || in_length > kSsf33MaxInput ||
        in_length % kSsf33Block != 0 || (in_length > 0 && (!in || !out)))
        return m_Status = qx::kStRefused;

    qx::SecureBytes data(qx::ByteView{key, kSsf33KeyLength});
    data.append({in, in_length});
    const auto apdu = qx::CommandApdu::WithData(0x80, 0xF3, operation, 0x00, data);
    qx::SecureBytes work(qx::card::kMaxResponse);
    int16_t received = static_cast<int16_t>(in_length);
    if (Send_Command(apdu->data(), apdu->length(), work.data(), &received) != qx::kSwSuccess)
        return m_Status;
    if (received > 0) std::memcpy(out, work.data(), static_cast<size_t>(received));
    *out_length = static_cast<uint32_t>(received);
    return m_Status;
}

// 80 C6 81 00 Lc data. Whatever the card answers lands in `response` (256 bytes).
uint16_t CSmart_Key::Create_SessionKey(const uint8_t* data, int16_t length, uint8_t* response) {
    qx::CardTransaction transaction(m_hReader);
    if (!response || length < 0 || length > kMaxSessionKeyData || (length > 0 && !data))
        return m_Status = qx::kStRefused;
    const auto apdu = qx::CommandApdu::WithData(0x80, 0xC6, 0x81, 0x00,
                                                {data, static_cast<size_t>(length)});
    int16_t received = qx::card::kMaxResponse;
    return Send_Command(apdu->data(), apdu->length(), response, &received);
}
