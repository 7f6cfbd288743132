// Signing and verification with the exchange key or the signature key of the selected
// container, on the card (80 F2 sign, 80 F4 verify, on the selected key file) or on the
// host with the maths library.
//
// Data are signed in pieces of K-1 bytes (K = modulus length): every piece but the last
// travels raw (reversed, then 00), the last one padded by its length (rsa_padding.h). The
// signature is the concatenation of the K-byte results, least significant byte first.
//
// Verification encodes the blocks the expected data give and compares each RSA result
// with its block whole, in constant time: a signature is accepted only if it is exactly
// the signature of the expected data, padding and DigestInfo included.
#include <qxapp/smart_key.h>

#include <array>
#include <cstring>
#include <functional>

#include <openssl/crypto.h>

#include "crypto/rsa_blocks.h"
#include "crypto/rsa_padding.h"
#include "keys/key_slots.h"
#include "platform/maths/maths.h"
#include "session/apdu.h"
#include "session/capability_flags.h"
#include "session/card_transaction.h"

namespace {

constexpr int kExchangeKind = static_cast<int>(qx::keys::KeyKind::kExchange);
constexpr int kSignatureKind = static_cast<int>(qx::keys::KeyKind::kSignature);
constexpr uint8_t kSignIns = 0xF2;
constexpr uint8_t kVerifyIns = 0xF4;
constexpr uint32_t kMaxK = 128;

using Block = std::array<uint8_t, kMaxK>;

const qx::keys::KeySlot* SlotOf(const RSA_KEY_PROPERTY& property, int kind) {
    return qx::keys::SelectedSlot(property, static_cast<qx::keys::KeyKind>(kind));
}

// The pieces of `length` bytes of data for k-byte blocks, if the last one fits its padding.
std::optional<qx::rsa::Pieces> SignaturePieces(uint32_t length, uint32_t k) {
    if (k == 0) return std::nullopt;
    const auto pieces = qx::rsa::Split(length, k - 1);
    if (!pieces || pieces->last > qx::rsa::MaxBlockData(k, qx::rsa::SignaturePadding(pieces->last)))
        return std::nullopt;
    return pieces;
}

// The operand of piece i: raw for the full pieces, padded for the last.
void PieceOperand(const uint8_t* data, uint32_t length, const qx::rsa::Pieces& pieces, uint32_t i,
                  uint32_t k, uint8_t* operand) {
    if (i < pieces.full) {
        qx::rsa::RawBlock({data + std::size_t{i} * (k - 1), k - 1}, k, operand);
    } else {
        qx::rsa::PadBlock({data + (length - pieces.last), pieces.last}, k,
                          qx::rsa::SignaturePadding(pieces.last), operand);
    }
}

// One RSA operation on a k-byte operand into a k-byte result; a status word.
using BlockOperation = std::function<uint16_t(const uint8_t* operand, uint8_t* result)>;

// Signs every piece in turn; stops at the first failure. *appended: bytes written.
uint16_t SignPieces(const BlockOperation& operate, const uint8_t* data, uint32_t length,
                    const qx::rsa::Pieces& pieces, uint32_t k, uint8_t* signature,
                    uint32_t* appended) {
    Block operand{};
    uint16_t status = qx::kSwSuccess;
    *appended = 0;
    for (uint32_t i = 0; i <= pieces.full && status == qx::kSwSuccess; ++i) {
        PieceOperand(data, length, pieces, i, k, operand.data());
        status = operate(operand.data(), signature + *appended);
        if (status == qx::kSwSuccess) *appended += k;
    }
    OPENSSL_cleanse(operand.data(), operand.size());
    return status;
}

// The signature must hold exactly one k-byte block per piece of the expected data (bytes
// beyond the last whole block are ignored, as they always were). Every block is opened
// before the verdict, whatever an earlier block gave.
uint16_t VerifyPieces(const BlockOperation& operate, const uint8_t* signature,
                      uint32_t signature_length, const uint8_t* expected, uint32_t expected_length,
                      uint32_t k) {
    const auto pieces = SignaturePieces(expected_length, k);
    if (!pieces || signature_length / k != pieces->full + 1) return qx::kStRefused;
    Block operand{}, result{};
    bool same = true;
    for (uint32_t i = 0; i <= pieces->full; ++i) {
        const uint16_t status = operate(signature + std::size_t{i} * k, result.data());
        if (status != qx::kSwSuccess) return status;
        PieceOperand(expected, expected_length, *pieces, i, k, operand.data());
        same &= qx::rsa::SameBytes({result.data(), k}, {operand.data(), k});
    }
    return same ? qx::kSwSuccess : qx::kStRefused;
}

bool SignArgumentsValid(const uint8_t* data, uint32_t length, const uint8_t* signature,
                        const uint32_t* signature_length) {
    return data && length != 0 && signature && signature_length;
}

}  // namespace

uint16_t CSmart_Key::DigitalSign_Exchangekey(const uint8_t* data, uint32_t length, uint8_t* signature,
                                             uint32_t* signature_length) {
    qx::CardTransaction transaction(m_hReader);
    return Sign_WithKind(kExchangeKind, data, length, signature, signature_length);
}

uint16_t CSmart_Key::DigitalSign_Signkey(const uint8_t* data, uint32_t length, uint8_t* signature,
                                         uint32_t* signature_length) {
    qx::CardTransaction transaction(m_hReader);
    return Sign_WithKind(kSignatureKind, data, length, signature, signature_length);
}

uint16_t CSmart_Key::VerifySign_Exchangekey(const uint8_t* signature, uint32_t signature_length,
                                            const uint8_t* expected, uint32_t expected_length) {
    qx::CardTransaction transaction(m_hReader);
    return Verify_WithKind(kExchangeKind, signature, signature_length, expected, expected_length);
}

uint16_t CSmart_Key::VerifySign_Signkey(const uint8_t* signature, uint32_t signature_length,
                                        const uint8_t* expected, uint32_t expected_length) {
    qx::CardTransaction transaction(m_hReader);
    return Verify_WithKind(kSignatureKind, signature, signature_length, expected, expected_length);
}

uint16_t CSmart_Key::DigitalSign(const uint8_t*, uint32_t, uint8_t*, uint32_t*) { return m_Status; }

uint16_t CSmart_Key::Signature_Verify(const uint8_t*, uint32_t, const uint8_t*, uint32_t) { return m_Status; }

// Bad arguments, a missing key and data whose last piece the padding cannot carry are
// refused (0) before the PIN is asked for or any RSA command is sent.
uint16_t CSmart_Key::Sign_WithKind(int kind, const uint8_t* data, uint32_t length, uint8_t* signature,
                                   uint32_t* signature_length) {
    if (!SignArgumentsValid(data, length, signature, signature_length)) return m_Status = qx::kStRefused;
    if (qx::g_DigitalSign_Mode != 0 && qx::g_DigitalSign_Mode != 1) return m_Status;
    *signature_length = 0;

    RSA_KEY_PROPERTY property;
    if (Read_RSAKeyProperty(&property) != qx::kSwSuccess) return m_Status;
    const qx::keys::KeySlot* slot = SlotOf(property, kind);
    if (!slot || !SignaturePieces(length, slot->ModulusLength())) return m_Status = qx::kStRefused;

    if (qx::g_DigitalSign_Mode == 0) {
        if (VerifyPin() != qx::kSwSuccess) return m_Status;
        return DigitalSign_Hardware(slot->private_file.data(), slot->bits, data, length, signature,
                                    signature_length);
    }
    qx::SecureBytes buffers(129 + 5 * 65);
    PRIVATE_KEY key{0, buffers.data(), buffers.data() + 129, buffers.data() + 194,
                    buffers.data() + 259, buffers.data() + 324, buffers.data() + 389};
    if (Load_PrivateKeyBlob(slot->private_file.data(), &key) != qx::kSwSuccess) return m_Status;
    return DigitalSign_Software(&key, data, length, signature, signature_length);
}

uint16_t CSmart_Key::Verify_WithKind(int kind, const uint8_t* signature, uint32_t signature_length,
                                     const uint8_t* expected, uint32_t expected_length) {
    if (!signature || !expected || expected_length == 0) return m_Status = qx::kStRefused;
    if (m_PubKeyMode == 0) {
        RSA_KEY_PROPERTY property;
        if (Read_RSAKeyProperty(&property) != qx::kSwSuccess) return m_Status;
        const qx::keys::KeySlot* slot = SlotOf(property, kind);
        if (!slot) return m_Status = qx::kStRefused;
        return SignVerify_Hardware(slot->public_file.data(), slot->bits, signature, signature_length, expected,
                                   expected_length);
    }
    if (m_PubKeyMode == 1 && m_PubKey.bits != 0)
        return SignVerify_Software(&m_PubKey, signature, signature_length, expected, expected_length);
    return m_Status;
}

// The signature length counts the blocks the card signed, also when a later one failed.
uint16_t CSmart_Key::DigitalSign_Hardware(const uint8_t* file_id, uint32_t key_bits, const uint8_t* data,
                                          uint32_t length, uint8_t* signature, uint32_t* signature_length) {
    if (!file_id || !SignArgumentsValid(data, length, signature, signature_length))
        return m_Status = qx::kStRefused;
    *signature_length = 0;
    const uint32_t k = qx::rsa::BlockLength(key_bits);
    const auto pieces = SignaturePieces(length, k);
    if (!pieces) return m_Status = qx::kStRefused;
    if (Select_File(file_id) != qx::kSwSuccess) return m_Status;

    uint32_t appended = 0;
    SignPieces([&](const uint8_t* operand, uint8_t* result) { return RSA_CardBlock(kSignIns, operand, k, result); },
               data, length, *pieces, k, signature, &appended);
    if (m_Status != qx::kSwSuccess && appended < std::size_t{pieces->full} * k) appended = 0;
    *signature_length = appended;
    return m_Status;
}

uint16_t CSmart_Key::DigitalSign_Software(const PRIVATE_KEY* key, const uint8_t* data, uint32_t length,
                                          uint8_t* signature, uint32_t* signature_length) {
    if (!key || !SignArgumentsValid(data, length, signature, signature_length)) return m_Status = qx::kStRefused;
    *signature_length = 0;
    const uint32_t k = qx::rsa::BlockLength(key->bits);
    const auto pieces = SignaturePieces(length, k);
    if (!pieces) return m_Status = qx::kStRefused;

    uint32_t appended = 0;
    m_Status = SignPieces(
        [&](const uint8_t* operand, uint8_t* result) -> uint16_t {
            uint32_t result_length = k;
            const uint32_t failed = qx::MathRsaPrivate(result, &result_length, operand, k, key);
            return failed ? static_cast<uint16_t>(failed) : qx::kSwSuccess;
        },
        data, length, *pieces, k, signature, &appended);
    if (m_Status == qx::kSwSuccess) *signature_length = appended;
    return m_Status;
}

uint16_t CSmart_Key::SignVerify_Hardware(const uint8_t* file_id, uint32_t key_bits, const uint8_t* signature,
                                         uint32_t signature_length, const uint8_t* expected,
                                         uint32_t expected_length) {
    if (!file_id || !signature || !expected) return m_Status = qx::kStRefused;
    const uint32_t k = qx::rsa::BlockLength(key_bits);
    const auto pieces = SignaturePieces(expected_length, k);
    if (!pieces || signature_length / k != pieces->full + 1) return m_Status = qx::kStRefused;
    if (Select_File(file_id) != qx::kSwSuccess) return m_Status;
    return m_Status = VerifyPieces(
               [&](const uint8_t* operand, uint8_t* result) { return RSA_CardBlock(kVerifyIns, operand, k, result); },
               signature, signature_length, expected, expected_length, k);
}

uint16_t CSmart_Key::SignVerify_Software(const PUBLIC_KEY* key, const uint8_t* signature,
                                         uint32_t signature_length, const uint8_t* expected,
                                         uint32_t expected_length) {
    if (!key || !signature || !expected) return m_Status = qx::kStRefused;
    const uint32_t k = qx::rsa::BlockLength(key->bits);
    if (k == 0) return m_Status = qx::kStRefused;
    return m_Status = VerifyPieces(
               [&](const uint8_t* operand, uint8_t* result) -> uint16_t {
                   uint32_t result_length = k;
                   const uint32_t failed = qx::MathRsaPublic(result, &result_length, operand, k, key);
                   return failed ? static_cast<uint16_t>(failed) : qx::kSwSuccess;
               },
               signature, signature_length, expected, expected_length, k);
}

uint16_t CSmart_Key::RSA_CardBlock(uint8_t ins, const uint8_t* operand, uint32_t k, uint8_t* result) {
    const auto apdu = qx::CommandApdu::WithData(0x80, ins, 0x40, 0x00, {operand, k});
    Block answer{};
    int16_t received = static_cast<int16_t>(k);
    if (Send_Command(apdu->data(), apdu->length(), answer.data(), &received) == qx::kSwSuccess) {
        if (static_cast<uint32_t>(received) == k) std::memcpy(result, answer.data(), k);
        else m_Status = qx::kStRefused;
    }
    OPENSSL_cleanse(answer.data(), answer.size());
    return m_Status;
}
