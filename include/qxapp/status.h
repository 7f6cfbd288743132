/// @file status.h
/// Status words. Every CSmart_Key method returns one: 0x9000 for success, the card's
/// own status word unchanged, a reader status (0xE0xx) or one of the library's values.
#pragma once

#include <cstdint>
#include <string>

namespace qx {

// Card status words the library interprets.
constexpr uint16_t kSwSuccess = 0x9000;
constexpr uint16_t kSwBytesAvailable = 0x6100;   ///< 61xx: xx bytes wait for GET RESPONSE
constexpr uint16_t kSwWrongLength = 0x6700;
constexpr uint16_t kSwVerifyFailed = 0x63C0;     ///< 63Cx: x tries left
constexpr uint16_t kSwSecurityNotSatisfied = 0x6982;
constexpr uint16_t kSwAuthBlocked = 0x6983;
constexpr uint16_t kSwConditionsNotSatisfied = 0x6985;
constexpr uint16_t kSwWrongData = 0x6A80;        ///< for PIN entry: a non-digit character
constexpr uint16_t kSwFileNotFound = 0x6A82;
constexpr uint16_t kSwRecordNotFound = 0x6A83;
constexpr uint16_t kSwNotEnoughMemory = 0x6A84;  ///< also: no free container record
constexpr uint16_t kSwCorrectLength = 0x6C00;    ///< 6Cxx: wrong Le, xx is right

// The library's own values.
constexpr uint16_t kStRefused = 0x0000;          ///< bad length, missing key and similar refusals
constexpr uint16_t kStNoPort = 0x0001;           ///< no reader port is open
constexpr uint16_t kStPinCancelled = 0x9003;     ///< PIN entry cancelled, or PIN blocked
constexpr uint16_t kStCardInfoOnly = 0x9001;     ///< Create_Card: dialog confirmed, card untouched
constexpr uint16_t kStContainerFree = 0x1001;    ///< container not active
constexpr uint16_t kStContainerNotFound = 0x1002;///< container not found, or PIN not given
constexpr uint16_t kStContainerExists = 0x1003;  ///< a container with this name is already active
constexpr uint16_t kStCertificateAbsent = 0x1004;
constexpr uint16_t kStNoSuchRecord = 0x1005;
constexpr uint16_t kStCertificateDamaged = 0x1006;  ///< certificate file holds a length over 2048
constexpr uint16_t kStIssuerKeyRefused = 0xE201; ///< issuer.key exists but is refused (permissions, symlink, size)

// Reader statuses (never a card status word, never 61xx).
constexpr uint16_t kRdNoReader = 0xE001;         ///< no reader at this port
constexpr uint16_t kRdInUse = 0xE002;            ///< reader or token image in use by another process
constexpr uint16_t kRdNoCard = 0xE003;           ///< no card in the reader
constexpr uint16_t kRdCardReset = 0xE004;        ///< card removed or reset by another application
constexpr uint16_t kRdTransmission = 0xE005;     ///< transmission or protocol error
constexpr uint16_t kRdInvalidHandle = 0xE006;    ///< invalid handle (port not open)
constexpr uint16_t kRdAnswerTooLarge = 0xE007;   ///< card answer larger than the response buffer
constexpr uint16_t kRdNoService = 0xE008;        ///< reader service not available (pcscd not running)
constexpr uint16_t kRdImageCorrupt = 0xE009;     ///< token image unreadable or corrupt
constexpr uint16_t kRdImageExists = 0xE00A;      ///< a token image already exists on this port
constexpr uint16_t kRdImageIoError = 0xE00B;     ///< token image or its directory cannot be written

// Maths layer statuses (host cryptography), never a card status word.
constexpr uint16_t kMathFailure = 0xE100;        ///< libcrypto failed
constexpr uint16_t kMathBadInput = 0xE101;       ///< key length, mode, block length or operand refused

/// True for 63Cx (verification failed, x tries left).
constexpr bool IsVerifyFailed(uint16_t sw) { return (sw & 0xFFF0) == kSwVerifyFailed; }
/// True for 61xx (response bytes waiting).
constexpr bool IsBytesAvailable(uint16_t sw) { return (sw & 0xFF00) == kSwBytesAvailable; }

/// A short English description of a status word, e.g. "6A82 file not found".
std::string StatusText(uint16_t sw);

}  // namespace qx
