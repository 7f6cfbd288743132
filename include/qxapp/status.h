/// @file status.h
/// Status words. Every CSmart_Key method returns one: 0x9000 for success, the card's
/// own status word unchanged, a reader status (0xE0xx) or one of the library's values.
#pragma once

#include <cstdint>
#include <string>

namespace qx {

// Card status words (ISO/IEC 7816-4 and this card family's own).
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
constexpr uint16_t kSwAuthFailed = 0x6300;       ///< EXTERNAL AUTHENTICATE, not a PIN key: wrong cryptogram
constexpr uint16_t kSwMemoryFailure = 0x6581;    ///< the card (token image) could not be written
constexpr uint16_t kSwSmNotSupported = 0x6882;   ///< CLA 04 (plain MAC) is not taken
constexpr uint16_t kSwIncompatibleFile = 0x6981; ///< the command does not fit the file kind
constexpr uint16_t kSwNoCurrentEf = 0x6986;
constexpr uint16_t kSwSmDataWrong = 0x6988;      ///< secure messaging: MAC wrong
constexpr uint16_t kSwWrongP1P2 = 0x6A86;
constexpr uint16_t kSwReferenceNotFound = 0x6A88;///< key or PIN reference not found
constexpr uint16_t kSwFileExists = 0x6A89;
constexpr uint16_t kSwWrongParameters = 0x6B00;  ///< offset outside the file, bad P1
constexpr uint16_t kSwInsNotSupported = 0x6D00;
constexpr uint16_t kSwClaNotSupported = 0x6E00;
constexpr uint16_t kSwNoDiagnosis = 0x6F00;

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

/// One row of the status table: the value, its constant's name and what it means.
struct StatusWord {
    uint16_t value;
    const char* name;
    const char* meaning;
};

/// Every status word above with its meaning: the one table that StatusText, the virtual
/// token and qxtool read. The patterns 61xx, 63Cx and 6Cxx are described by StatusText.
constexpr StatusWord kStatusWords[] = {
    {kSwSuccess, "kSwSuccess", "success"},
    {kSwAuthFailed, "kSwAuthFailed", "authentication failed"},
    {kSwMemoryFailure, "kSwMemoryFailure", "memory failure"},
    {kSwWrongLength, "kSwWrongLength", "wrong length"},
    {kSwSmNotSupported, "kSwSmNotSupported", "secure messaging not supported"},
    {kSwIncompatibleFile, "kSwIncompatibleFile", "command incompatible with file structure"},
    {kSwSecurityNotSatisfied, "kSwSecurityNotSatisfied", "security status not satisfied"},
    {kSwAuthBlocked, "kSwAuthBlocked", "authentication method blocked"},
    {kSwConditionsNotSatisfied, "kSwConditionsNotSatisfied", "conditions of use not satisfied"},
    {kSwNoCurrentEf, "kSwNoCurrentEf", "command not allowed (no current EF)"},
    {kSwSmDataWrong, "kSwSmDataWrong", "incorrect secure messaging data (MAC)"},
    {kSwWrongData, "kSwWrongData", "incorrect data"},
    {kSwFileNotFound, "kSwFileNotFound", "file not found"},
    {kSwRecordNotFound, "kSwRecordNotFound", "record not found"},
    {kSwNotEnoughMemory, "kSwNotEnoughMemory", "not enough memory space (or no free container record)"},
    {kSwWrongP1P2, "kSwWrongP1P2", "incorrect parameters P1-P2"},
    {kSwReferenceNotFound, "kSwReferenceNotFound", "referenced data not found"},
    {kSwFileExists, "kSwFileExists", "file already exists"},
    {kSwWrongParameters, "kSwWrongParameters", "wrong parameters (offset outside the file)"},
    {kSwInsNotSupported, "kSwInsNotSupported", "instruction not supported"},
    {kSwClaNotSupported, "kSwClaNotSupported", "class not supported"},
    {kSwNoDiagnosis, "kSwNoDiagnosis", "no precise diagnosis"},
    {kStRefused, "kStRefused", "refused by the library (bad length or argument)"},
    {kStNoPort, "kStNoPort", "no reader port is open"},
    {kStPinCancelled, "kStPinCancelled", "PIN entry cancelled, or PIN blocked"},
    {kStCardInfoOnly, "kStCardInfoOnly", "card creation confirmed, card not written"},
    {kStContainerFree, "kStContainerFree", "container not active"},
    {kStContainerNotFound, "kStContainerNotFound", "container not found, or PIN not given"},
    {kStContainerExists, "kStContainerExists", "a container with this name is already active"},
    {kStCertificateAbsent, "kStCertificateAbsent", "no certificate stored"},
    {kStNoSuchRecord, "kStNoSuchRecord", "no such container record"},
    {kStCertificateDamaged, "kStCertificateDamaged", "certificate file holds a length over 2048 bytes"},
    {kStIssuerKeyRefused, "kStIssuerKeyRefused",
     "issuer.key refused (group or others may access it, or not a plain file, or too long)"},
    {kRdNoReader, "kRdNoReader", "no reader at this port"},
    {kRdInUse, "kRdInUse", "reader or token image in use by another process"},
    {kRdNoCard, "kRdNoCard", "no card in the reader"},
    {kRdCardReset, "kRdCardReset", "card removed or reset by another application"},
    {kRdTransmission, "kRdTransmission", "transmission or protocol error"},
    {kRdInvalidHandle, "kRdInvalidHandle", "invalid handle (port not open)"},
    {kRdAnswerTooLarge, "kRdAnswerTooLarge", "card answer larger than the response buffer"},
    {kRdNoService, "kRdNoService", "reader service not available (is pcscd running?)"},
    {kRdImageCorrupt, "kRdImageCorrupt", "token image unreadable or corrupt"},
    {kRdImageExists, "kRdImageExists", "a token image already exists on this port"},
    {kRdImageIoError, "kRdImageIoError", "token image or its directory cannot be written"},
    {kMathFailure, "kMathFailure", "host cryptography failed"},
    {kMathBadInput, "kMathBadInput", "host cryptography refused its input"},
};

/// The row of kStatusWords for a value, or null (patterns and unknown values).
const StatusWord* FindStatusWord(uint16_t sw);

/// A short English description of a status word, e.g. "6A82 file not found".
std::string StatusText(uint16_t sw);

}  // namespace qx
