// Digital envelopes, sealed and opened by the card with the selected container's
// exchange key; the session key never leaves the card in clear.
//   80 C2 40 alg 80          a fresh session key, answered as the key block (public key file)
//   80 C4 00 alg 80 block    the session key from a key block (private key file, user PIN)
//   80 C6 00 00|01 Lc piece  encipher / decipher a piece, chained across pieces
// Pieces are 72 bytes. The last piece of the data is padded with 0x00 up to a multiple of
// 8; opening drops every trailing 0x00 byte of the last deciphered piece, so data that
// end in 0x00 come out without those bytes (stored envelopes and their peers rely on it).
// The key block is always 128 bytes: a 512-bit key's 64-byte block is followed by 64
// zero bytes, the same number least significant byte first.
#include <qxapp/smart_key.h>

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

#include "issue/card_layout.h"
#include "keys/key_slots.h"
#include "session/apdu.h"
#include "session/capability_flags.h"
#include "session/card_transaction.h"

namespace {

namespace L = qx::layout;

constexpr uint32_t kPiece = 72;
constexpr uint32_t kChainBlock = 8;
constexpr uint32_t kKeyBlock = 128;
constexpr uint32_t kSmallKeyBlock = 64;  // what a card may answer for a 512-bit key
constexpr uint8_t kAlgorithm = 0x00;     // the only algorithm byte the public methods send
constexpr uint8_t kEncipher = 0x00;
constexpr uint8_t kDecipher = 0x01;

// The exchange key's file by the key state the property records; 0000 for no key.
L::FileId ExchangeKeyFile(const RSA_KEY_PROPERTY& property, bool private_key) {
    const qx::keys::KeySlot* slot = qx::keys::SelectedSlot(property, qx::keys::KeyKind::kExchange);
    if (!slot) return {0x00, 0x00};
    return private_key ? slot->private_file : slot->public_file;
}

uint32_t RoundUpToBlock(uint32_t n) { return (n + kChainBlock - 1) / kChainBlock * kChainBlock; }

}  // namespace

// --- Sealing ---------------------------------------------------------------------------

// A container without an exchange key is refused with status 0 and length 0: there is no
// envelope, and a success would leave the caller with nothing it could open.
uint16_t CSmart_Key::Generate_Envelope(const uint8_t* data, uint32_t length, uint8_t* enciphered,
                                       uint32_t* enciphered_length, uint8_t* key_block) {
    qx::CardTransaction transaction(m_hReader);
    if (qx::g_GenerateEnvelope_Mode != 0) return m_Status;
    if ((length > 0 && (!data || !enciphered)) || !enciphered_length || !key_block ||
        length > UINT32_MAX - kChainBlock)
        return m_Status = qx::kStRefused;
    *enciphered_length = 0;
    RSA_KEY_PROPERTY property;
    if (Read_RSAKeyProperty(&property) != qx::kSwSuccess) return m_Status = qx::kStRefused;
    const L::FileId file = ExchangeKeyFile(property, false);
    if (file[1] == 0) return m_Status = qx::kStRefused;
    return GenerateEnvelope_Hardware(file.data(), &kAlgorithm, data, length, enciphered,
                                     enciphered_length, key_block);
}

// Each piece must come back exactly as long as it went: a short answer is refused
// (0xE005) rather than taken as the envelope. The reported length counts whole pieces
// only: 0 when a full piece fails, the full pieces when the last one does.
uint16_t CSmart_Key::GenerateEnvelope_Hardware(const uint8_t* file_id, const uint8_t* algorithm,
                                               const uint8_t* data, uint32_t length,
                                               uint8_t* enciphered, uint32_t* enciphered_length,
                                               uint8_t* key_block) {
    if (!file_id || !algorithm || (length > 0 && (!data || !enciphered)) || !enciphered_length ||
        !key_block || length > UINT32_MAX - kChainBlock)
        return m_Status = qx::kStRefused;
    *enciphered_length = 0;
    if (Select_File(file_id) != qx::kSwSuccess) return m_Status;

    const auto make_key = qx::CommandApdu::WithLe(0x80, 0xC2, 0x40, *algorithm, kKeyBlock);
    uint8_t block[kKeyBlock] = {};
    int16_t received = kKeyBlock;
    if (Send_Command(make_key.data(), make_key.length(), block, &received) != qx::kSwSuccess) return m_Status;
    if (received != static_cast<int16_t>(kKeyBlock) && received != static_cast<int16_t>(kSmallKeyBlock))
        return m_Status = qx::kRdTransmission;
    std::memcpy(key_block, block, kKeyBlock);

    const auto encipher = [&](const uint8_t* piece, uint32_t n, uint8_t* out) {
        const auto apdu = qx::CommandApdu::WithData(0x80, 0xC6, 0x00, kEncipher, {piece, n});
        int16_t got = static_cast<int16_t>(n);
        if (Send_Command(apdu->data(), apdu->length(), out, &got) == qx::kSwSuccess && got != static_cast<int16_t>(n))
            m_Status = qx::kRdTransmission;
        return m_Status == qx::kSwSuccess;
    };
    uint32_t total = 0;
    for (; length - total >= kPiece; total += kPiece)
        if (!encipher(data + total, kPiece, enciphered + total)) return m_Status;
    if (total < length) {
        uint8_t last[kPiece] = {};
        const uint32_t rest = length - total;
        std::memcpy(last, data + total, rest);
        if (encipher(last, RoundUpToBlock(rest), enciphered + total)) total += RoundUpToBlock(rest);
        OPENSSL_cleanse(last, sizeof last);
    }
    *enciphered_length = total;
    return m_Status;
}

uint16_t CSmart_Key::GenerateEnvelope_Software(const uint8_t*, const uint8_t*, uint32_t, uint8_t*,
                                               uint32_t*, uint8_t*) {
    return m_Status;
}

// --- Opening ---------------------------------------------------------------------------

// Enciphered data that are not whole 8-byte blocks cannot be an envelope and are refused
// with 0 before anything is sent, as is a container without an exchange key.
uint16_t CSmart_Key::Open_Envelope(const uint8_t* key_block, const uint8_t* enciphered,
                                   uint32_t enciphered_length, uint8_t* out, uint32_t* out_length) {
    qx::CardTransaction transaction(m_hReader);
    if (qx::g_OpenEnvelope_Mode != 0) return m_Status;
    if (!key_block || (enciphered_length > 0 && (!enciphered || !out)) || !out_length ||
        enciphered_length % kChainBlock != 0)
        return m_Status = qx::kStRefused;
    *out_length = 0;
    RSA_KEY_PROPERTY property;
    if (Read_RSAKeyProperty(&property) != qx::kSwSuccess) return m_Status = qx::kStRefused;
    const L::FileId file = ExchangeKeyFile(property, true);
    if (file[1] == 0) return m_Status = qx::kStRefused;
    if (VerifyPin() != qx::kSwSuccess) return m_Status;
    return OpenEnvelope_Hardware(file.data(), &kAlgorithm, key_block, enciphered, enciphered_length,
                                 out, out_length);
}

// The last piece (1 to 72 bytes) always goes on its own, so that its zero padding can be
// dropped. out must hold `length` bytes.
uint16_t CSmart_Key::OpenEnvelope_Hardware(const uint8_t* file_id, const uint8_t* algorithm,
                                           const uint8_t* key_block, const uint8_t* enciphered,
                                           uint32_t length, uint8_t* out, uint32_t* out_length) {
    if (!file_id || !algorithm || !key_block || (length > 0 && (!enciphered || !out)) || !out_length ||
        length % kChainBlock != 0)
        return m_Status = qx::kStRefused;
    *out_length = 0;
    if (Select_File(file_id) != qx::kSwSuccess) return m_Status;
    const auto open_key = qx::CommandApdu::WithData(0x80, 0xC4, 0x00, *algorithm, {key_block, kKeyBlock});
    uint8_t response[qx::CommandApdu::kMaxSize];
    int16_t received = sizeof response;
    if (Send_Command(open_key->data(), open_key->length(), response, &received) != qx::kSwSuccess ||
        length == 0)
        return m_Status;

    const auto decipher = [&](const uint8_t* piece, uint32_t n, uint8_t* plain) {
        const auto apdu = qx::CommandApdu::WithData(0x80, 0xC6, 0x00, kDecipher, {piece, n});
        int16_t got = static_cast<int16_t>(n);
        if (Send_Command(apdu->data(), apdu->length(), plain, &got) == qx::kSwSuccess && got != static_cast<int16_t>(n))
            m_Status = qx::kRdTransmission;
        return m_Status == qx::kSwSuccess;
    };
    uint32_t total = 0;
    for (; length - total > kPiece; total += kPiece)
        if (!decipher(enciphered + total, kPiece, out + total)) return m_Status;
    uint8_t last[kPiece];
    const uint32_t rest = length - total;
    if (decipher(enciphered + total, rest, last)) {
        uint32_t kept = rest;
        while (kept > 0 && last[kept - 1] == 0x00) --kept;
        std::memcpy(out + total, last, kept);
        total += kept;
    }
    OPENSSL_cleanse(last, sizeof last);
    *out_length = total;
    return m_Status;
}

uint16_t CSmart_Key::OpenEnvelope_Software(const uint8_t*, const uint8_t*, const uint8_t*, uint32_t,
                                           uint8_t*, uint32_t*) {
    return m_Status;
}
