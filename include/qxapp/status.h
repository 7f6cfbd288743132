/// @file status.h
/// Status words. Every CSmart_Key method returns one: 0x9000 for success, the card's
/// own status word unchanged, a reader status (0xE0xx) or one of the library's values.
#pragma once

#include <cstdint>
#include <string>

namespace qx {

// Card status words the library interprets.
inline constexpr uint16_t kSwSuccess = 0x9000;
inline constexpr uint16_t kSwBytesAvailable = 0x6100;   ///< 61xx: xx bytes wait for GET RESPONSE
inline constexpr uint16_t kSwWrongLength = 0x6700;
inline constexpr uint16_t kSwVerifyFailed = 0x63C0;     ///< 63Cx: x tries left
inline constexpr uint16_t kSwSecurityNotSatisfied = 0x6982;
inline constexpr uint16_t kSwAuthBlocked = 0x6983;
inline constexpr uint16_t kSwConditionsNotSatisfied = 0x6985;
inline constexpr uint16_t kSwWrongData = 0x6A80;        ///< for PIN entry: a non-digit character
inline constexpr uint16_t kSwFileNotFound = 0x6A82;
inline constexpr uint16_t kSwRecordNotFound = 0x6A83;
inline constexpr uint16_t kSwNotEnoughMemory = 0x6A84;  ///< also: no free container record
inline constexpr uint16_t kSwCorrectLength = 0x6C00;    ///< 6Cxx: wrong Le, xx is right

// The library's own values.
inline constexpr uint16_t kStRefused = 0x0000;          ///< bad length, missing key and similar refusals
inline constexpr uint16_t kStNoPort = 0x0001;           ///< no reader port is open
inline constexpr uint16_t kStPinCancelled = 0x9003;     ///< PIN entry cancelled, or PIN blocked
inline constexpr uint16_t kStCardInfoOnly = 0x9001;     ///< Create_Card: dialog confirmed, card untouched
inline constexpr uint16_t kStContainerFree = 0x1001;    ///< container not active
inline constexpr uint16_t kStContainerNotFound = 0x1002;///< container not found, or PIN not given
inline constexpr uint16_t kStContainerExists = 0x1003;  ///< a container with this name is already active
inline constexpr uint16_t kStCertificateAbsent = 0x1004;
inline constexpr uint16_t kStNoSuchRecord = 0x1005;
inline constexpr uint16_t kStCertificateDamaged = 0x1006;  ///< certificate file holds a length over 2048
inline constexpr uint16_t kStIssuerKeyRefused = 0xE201; ///< issuer.key exists but is refused (permissions, symlink, size)

// Reader statuses (never a card status word, never 61xx).
inline constexpr uint16_t kRdNoReader = 0xE001;         ///< no reader at this port
inline constexpr uint16_t kRdInUse = 0xE002;            ///< reader or token image in use by another process
inline constexpr uint16_t kRdNoCard = 0xE003;           ///< no card in the reader
inline constexpr uint16_t kRdCardReset = 0xE004;        ///< card removed or reset by another application
inline constexpr uint16_t kRdTransmission = 0xE005;     ///< transmission or protocol error
inline constexpr uint16_t kRdInvalidHandle = 0xE006;    ///< invalid handle (port not open)
inline constexpr uint16_t kRdAnswerTooLarge = 0xE007;   ///< card answer larger than the response buffer
inline constexpr uint16_t kRdNoService = 0xE008;        ///< reader service not available (pcscd not running)
inline constexpr uint16_t kRdImageCorrupt = 0xE009;     ///< token image unreadable or corrupt
inline constexpr uint16_t kRdImageExists = 0xE00A;      ///< a token image already exists on this port
inline constexpr uint16_t kRdImageIoError = 0xE00B;     ///< token image or its directory cannot be written

// Maths layer statuses (host cryptography), never a card status word.
inline constexpr uint16_t kMathFailure = 0xE100;        ///< libcrypto failed
inline constexpr uint16_t kMathBadInput = 0xE101;       ///< key length, mode, block length or operand refused

/// True for 63Cx (verification failed, x tries left).
constexpr bool IsVerifyFailed(uint16_t sw) { return (sw & 0xFFF0) == kSwVerifyFailed; }
/// True for 61xx (response bytes waiting).
constexpr bool IsBytesAvailable(uint16_t sw) { return (sw & 0xFF00) == kSwBytesAvailable; }

/// A short English description of a status word, e.g. "6A82 file not found".
std::string StatusText(uint16_t sw);

}  // namespace qx
