// SHA-1 and MD5, on the card or on the host as the capability flags say.
//
// The card hashes a message streamed to it in pieces of at most 64 bytes, no Le:
//   80 F0 alg 00 Lc msg      the whole message (at most 64 bytes, possibly none)
//   80 F0 alg 01 40 msg      first piece        } longer messages; the last piece holds
//   80 F0 alg 02 40 msg      middle pieces      } the final 1..64 bytes
//   80 F0 alg 03 Lc msg      last piece
// alg 00 = SHA-1, 01 = MD5. Phases 00 and 03 answer the digest.
#include <qxapp/smart_key.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/maths/maths.h"
#include "session/apdu.h"
#include "session/capability_flags.h"

namespace {

constexpr uint32_t kPiece = 64;
constexpr uint8_t kAlgSha1 = 0x00, kAlgMd5 = 0x01;
constexpr uint8_t kWhole = 0x00, kFirst = 0x01, kMiddle = 0x02, kLast = 0x03;
constexpr uint32_t kSha1Length = 20, kMd5Length = 16;

bool HashArgumentsValid(const uint8_t* message, uint32_t length, const uint8_t* digest,
                        const uint32_t* digest_length) {
    return digest && digest_length && (message || length == 0);
}

}  // namespace

uint16_t CSmart_Key::SHA1_Compress(const uint8_t* message, uint32_t length, uint8_t* digest,
                                   uint32_t* digest_length) {
    if (qx::g_SHA1_Mode == 0) return SHA1_Hardware(message, length, digest, digest_length);
    if (qx::g_SHA1_Mode == 1) return SHA1_Software(message, length, digest, digest_length);
    return m_Status;
}

uint16_t CSmart_Key::MD5_Compress(const uint8_t* message, uint32_t length, uint8_t* digest,
                                  uint32_t* digest_length) {
    if (qx::g_MD5_Mode == 0) return MD5_Hardware(message, length, digest, digest_length);
    if (qx::g_MD5_Mode == 1) return MD5_Software(message, length, digest, digest_length);
    return m_Status;
}

uint16_t CSmart_Key::SHA1_Hardware(const uint8_t* message, uint32_t length, uint8_t* digest,
                                   uint32_t* digest_length) {
    return Hash_Hardware(kAlgSha1, kSha1Length, message, length, digest, digest_length);
}

uint16_t CSmart_Key::MD5_Hardware(const uint8_t* message, uint32_t length, uint8_t* digest,
                                  uint32_t* digest_length) {
    return Hash_Hardware(kAlgMd5, kMd5Length, message, length, digest, digest_length);
}

// The digest is received into a buffer of the digest's size: a card that answers more is
// an exchange error (E007), so the caller's 20 or 16 bytes are never overrun. A failed
// command leaves the digest length at 0.
uint16_t CSmart_Key::Hash_Hardware(uint8_t algorithm, uint32_t size, const uint8_t* message,
                                   uint32_t length, uint8_t* digest, uint32_t* digest_length) {
    if (!HashArgumentsValid(message, length, digest, digest_length)) return m_Status = qx::kStRefused;
    *digest_length = 0;

    std::array<uint8_t, kSha1Length> answer{};
    auto send = [&](uint8_t phase, uint32_t offset, uint32_t count, bool answers) {
        const auto apdu = qx::CommandApdu::WithData(0x80, 0xF0, algorithm, phase,
                                                    {message ? message + offset : nullptr, count});
        int16_t received = answers ? static_cast<int16_t>(size) : 0;
        uint8_t none[1];
        if (Send_Command(apdu->data(), apdu->length(), answers ? answer.data() : none, &received) !=
            qx::kSwSuccess)
            return false;
        if (answers) {
            std::memcpy(digest, answer.data(), static_cast<size_t>(received));
            *digest_length = static_cast<uint32_t>(received);
        }
        return true;
    };

    if (length <= kPiece) {
        send(kWhole, 0, length, true);
        return m_Status;
    }
    // The final piece holds the last 1..64 bytes; whole pieces come before it.
    const uint32_t final_length = length % kPiece == 0 ? kPiece : length % kPiece;
    const uint32_t final_offset = length - final_length;
    if (!send(kFirst, 0, kPiece, false)) return m_Status;
    for (uint32_t offset = kPiece; offset < final_offset; offset += kPiece)
        if (!send(kMiddle, offset, kPiece, false)) return m_Status;
    send(kLast, final_offset, final_length, true);
    return m_Status;
}

uint16_t CSmart_Key::SHA1_Software(const uint8_t* message, uint32_t length, uint8_t* digest,
                                   uint32_t* digest_length) {
    if (!HashArgumentsValid(message, length, digest, digest_length)) return m_Status = qx::kStRefused;
    uint8_t work[kSha1Length];
    if (qx::MathSha1(length, message, work) != 0) {
        *digest_length = 0;
        return m_Status = qx::kStRefused;
    }
    std::memcpy(digest, work, kSha1Length);
    *digest_length = kSha1Length;
    return m_Status = qx::kSwSuccess;
}

uint16_t CSmart_Key::MD5_Software(const uint8_t* message, uint32_t length, uint8_t* digest,
                                  uint32_t* digest_length) {
    if (!HashArgumentsValid(message, length, digest, digest_length)) return m_Status = qx::kStRefused;
    uint8_t work[kMd5Length];
    if (qx::MathMd5(length, message, work) != 0) {
        *digest_length = 0;
        return m_Status = qx::kStRefused;
    }
    std::memcpy(digest, work, kMd5Length);
    *digest_length = kMd5Length;
    return m_Status = qx::kSwSuccess;
}
