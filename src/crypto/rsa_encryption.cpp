// RSA encryption and decryption with the container's exchange key, on the card (80 F6
// encrypt on the public key file, 80 F8 decrypt on the private key file) or on the host.
//
// Ciphertext format, kept for the ciphertexts already stored and for peers: the message in
// blocks of K-1 bytes (K = modulus length); every block but the last is encrypted raw as
// the number <block bytes reversed, 00> (least significant byte first, so its top byte is
// 0), the last block is padded as type 3 (00 02 80..80 00 data). The ciphertext is the
// concatenation of the K-byte results.
#include <qxapp/smart_key.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <openssl/crypto.h>

#include "crypto/byte_utils.h"
#include "crypto/rsa_blocks.h"
#include "crypto/rsa_padding.h"
#include "keys/key_slots.h"
#include "platform/maths/maths.h"
#include "session/capability_flags.h"
#include "session/card_transaction.h"

namespace {

constexpr uint8_t kEncryptIns = 0xF6;
constexpr uint8_t kDecryptIns = 0xF8;
constexpr uint32_t kMaxK = 128;

// Blocks of an encryption input, if the last one fits type-3 padding (K-11 bytes).
std::optional<qx::rsa::Pieces> EncryptionPieces(uint32_t length, uint32_t k) {
    if (k == 0) return std::nullopt;
    const auto pieces = qx::rsa::Split(length, k - 1);
    if (!pieces || pieces->last > qx::rsa::MaxBlockData(k, qx::rsa::kPadEncrypt)) return std::nullopt;
    return pieces;
}

bool ArgumentsValid(const uint8_t* in, uint32_t length, const uint8_t* out, const uint32_t* out_length) {
    return in && length != 0 && out && out_length;
}

// Encrypts block after block with `operate` (k-byte operand -> k-byte result, a status).
// *out_length is written only when every block succeeded.
template <typename Operation>
uint16_t EncryptBlocks(Operation operate, const uint8_t* in, uint32_t length, const qx::rsa::Pieces& pieces,
                       uint32_t k, uint8_t* out, uint32_t* out_length) {
    std::array<uint8_t, kMaxK> operand{};
    uint16_t status = qx::kSwSuccess;
    for (uint32_t i = 0; i <= pieces.full && status == qx::kSwSuccess; ++i) {
        if (i < pieces.full)
            qx::rsa::RawBlock({in + std::size_t{i} * (k - 1), k - 1}, k, operand.data());
        else
            qx::rsa::PadBlock({in + (length - pieces.last), pieces.last}, k, qx::rsa::kPadEncrypt, operand.data());
        status = operate(operand.data(), out + std::size_t{i} * k);
    }
    OPENSSL_cleanse(operand.data(), operand.size());
    if (status == qx::kSwSuccess) *out_length = (pieces.full + 1) * k;
    return status;
}

// Decrypts block after block. A full block must open to <k-1 data bytes, 00>; the last one
// to a type-3 block (00 02, fill, 00, data). Anything else was not made by this format
// with this key and is refused (0) instead of being handed back as a plaintext.
template <typename Operation>
uint16_t DecryptBlocks(Operation operate, const uint8_t* in, uint32_t blocks, uint32_t k, uint8_t* out,
                       uint32_t* out_length) {
    std::array<uint8_t, kMaxK> result{};
    uint16_t status = qx::kSwSuccess;
    uint32_t total = 0;
    for (uint32_t i = 0; i < blocks && status == qx::kSwSuccess; ++i) {
        status = operate(in + std::size_t{i} * k, result.data());
        if (status != qx::kSwSuccess) break;
        if (i + 1 < blocks) {
            if (result[k - 1] != 0x00) {
                status = qx::kStRefused;
                break;
            }
            qx::Reverse_Bytes(result.data(), k - 1, out + total);
            total += k - 1;
            continue;
        }
        uint32_t d = 0;
        const bool framed = result[k - 1] == 0x00 && result[k - 2] == 0x02 &&
                            std::find(result.begin(), result.begin() + (k - 2), 0x00) != result.begin() + (k - 2);
        if (!framed) {
            status = qx::kStRefused;
            break;
        }
        qx::Unpad_RsaBlock(result.data(), static_cast<int32_t>(k), &d, qx::rsa::kPadEncrypt);
        std::memcpy(out + total, result.data(), d);
        total += d;
    }
    OPENSSL_cleanse(result.data(), result.size());
    if (status == qx::kSwSuccess) *out_length = total;
    return status;
}

}  // namespace

// The block size comes from the key the property file names (or the imported key): a
// 512-bit key gets 64-byte blocks. An empty message and a message whose last block is
// longer than type-3 padding carries (K-11 bytes) are refused (0) before any RSA command.
uint16_t CSmart_Key::RSA_Encrypt(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* out_length) {
    qx::CardTransaction transaction(m_hReader);
    if (!ArgumentsValid(in, length, out, out_length)) {
        if (out_length) *out_length = 0;
        return m_Status = qx::kStRefused;
    }
    if (m_PubKeyMode == 0) {
        *out_length = 0;
        RSA_KEY_PROPERTY property;
        if (Read_RSAKeyProperty(&property) != qx::kSwSuccess) return m_Status;
        const qx::keys::KeySlot* slot = qx::keys::SelectedSlot(property, qx::keys::KeyKind::kExchange);
        if (!slot) return m_Status = qx::kStRefused;
        return RSAEncrypt_Hardware(slot->public_file.data(), slot->bits, in, length, out, out_length);
    }
    if (m_PubKeyMode == 1 && m_PubKey.bits != 0)
        return RSAEncrypt_Software(&m_PubKey, in, length, out, out_length);
    return m_Status;
}

// Input shorter than one block is refused (0) before the PIN is asked for.
uint16_t CSmart_Key::RSA_Decrypt(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* out_length) {
    qx::CardTransaction transaction(m_hReader);
    if (!ArgumentsValid(in, length, out, out_length)) {
        if (out_length) *out_length = 0;
        return m_Status = qx::kStRefused;
    }
    const bool card = qx::g_RSADecrypt_Mode == 0;
    if (!card && qx::g_RSADecrypt_HostMode != 1) return m_Status;
    *out_length = 0;

    RSA_KEY_PROPERTY property;
    if (Read_RSAKeyProperty(&property) != qx::kSwSuccess) return m_Status;
    const qx::keys::KeySlot* slot = qx::keys::SelectedSlot(property, qx::keys::KeyKind::kExchange);
    if (!slot || length < slot->ModulusLength()) return m_Status = qx::kStRefused;

    if (card) {
        if (VerifyPin() != qx::kSwSuccess) return m_Status;
        return RSADecrypt_Hardware(slot->private_file.data(), slot->bits, in, length, out, out_length);
    }
    qx::SecureBytes buffers(129 + 5 * 65);
    PRIVATE_KEY key{0, buffers.data(), buffers.data() + 129, buffers.data() + 194,
                    buffers.data() + 259, buffers.data() + 324, buffers.data() + 389};
    if (Load_PrivateKeyBlob(slot->private_file.data(), &key) != qx::kSwSuccess) return m_Status;
    return RSADecrypt_Software(&key, in, length, out, out_length);
}

uint16_t CSmart_Key::RSAEncrypt_Hardware(const uint8_t* file_id, uint32_t key_bits, const uint8_t* in,
                                         uint32_t length, uint8_t* out, uint32_t* out_length) {
    if (!file_id || !ArgumentsValid(in, length, out, out_length)) return m_Status = qx::kStRefused;
    *out_length = 0;
    const uint32_t k = qx::rsa::BlockLength(key_bits);
    const auto pieces = EncryptionPieces(length, k);
    if (!pieces) return m_Status = qx::kStRefused;
    if (Select_File(file_id) != qx::kSwSuccess) return m_Status;
    return m_Status = EncryptBlocks(
               [&](const uint8_t* operand, uint8_t* result) { return RSA_CardBlock(kEncryptIns, operand, k, result); },
               in, length, *pieces, k, out, out_length);
}

uint16_t CSmart_Key::RSAEncrypt_Software(const PUBLIC_KEY* key, const uint8_t* in, uint32_t length,
                                         uint8_t* out, uint32_t* out_length) {
    if (!key || !ArgumentsValid(in, length, out, out_length)) return m_Status = qx::kStRefused;
    *out_length = 0;
    const uint32_t k = qx::rsa::BlockLength(key->bits);
    const auto pieces = EncryptionPieces(length, k);
    if (!pieces) return m_Status = qx::kStRefused;
    return m_Status = EncryptBlocks(
               [&](const uint8_t* operand, uint8_t* result) -> uint16_t {
                   uint32_t result_length = k;
                   const uint32_t failed = qx::MathRsaPublic(result, &result_length, operand, k, key);
                   return failed ? static_cast<uint16_t>(failed) : qx::kSwSuccess;
               },
               in, length, *pieces, k, out, out_length);
}

uint16_t CSmart_Key::RSADecrypt_Hardware(const uint8_t* file_id, uint32_t key_bits, const uint8_t* in,
                                         uint32_t length, uint8_t* out, uint32_t* out_length) {
    if (!file_id || !ArgumentsValid(in, length, out, out_length)) return m_Status = qx::kStRefused;
    *out_length = 0;
    const uint32_t k = qx::rsa::BlockLength(key_bits);
    if (k == 0 || length < k) return m_Status = qx::kStRefused;
    if (Select_File(file_id) != qx::kSwSuccess) return m_Status;
    return m_Status = DecryptBlocks(
               [&](const uint8_t* block, uint8_t* result) { return RSA_CardBlock(kDecryptIns, block, k, result); },
               in, length / k, k, out, out_length);
}

uint16_t CSmart_Key::RSADecrypt_Software(const PRIVATE_KEY* key, const uint8_t* in, uint32_t length,
                                         uint8_t* out, uint32_t* out_length) {
    if (!key || !ArgumentsValid(in, length, out, out_length)) return m_Status = qx::kStRefused;
    *out_length = 0;
    const uint32_t k = qx::rsa::BlockLength(key->bits);
    if (k == 0 || length < k) return m_Status = qx::kStRefused;
    return m_Status = DecryptBlocks(
               [&](const uint8_t* block, uint8_t* result) -> uint16_t {
                   uint32_t result_length = k;
                   const uint32_t failed = qx::MathRsaPrivate(result, &result_length, block, k, key);
                   return failed ? static_cast<uint16_t>(failed) : qx::kSwSuccess;
               },
               in, length / k, k, out, out_length);
}

// The steps' statuses are kept as the last status and do not stop the sequence. The 100
// bytes encrypted are 00 01 .. 63; the key record's buffers are released on return.
uint16_t CSmart_Key::appfuntest() {
    uint8_t exponent[5] = {};
    uint8_t modulus[129] = {};
    PUBLIC_KEY key{0, modulus, exponent};
    const auto first = qx::layout::ContainerId(1);
    Select_File(first.data());
    int16_t exchange = 0, sign = 0;
    KeyIsValid(&exchange, &sign);
    Get_PublicKey(&key, 0);
    ImportPubkey(&key);
    uint8_t message[100];
    for (uint8_t i = 0; i < sizeof message; ++i) message[i] = i;
    uint8_t out[128];
    uint32_t out_length = 0;
    return RSA_Encrypt(message, sizeof message, out, &out_length);
}
