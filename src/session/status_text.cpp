/*
 * Turns a 16-bit status word into text: four hex digits, a space, then a meaning. StatusText
 * formats the code and handles verification failures together with their remaining count. Meaning
 * supplies the text for every other status, first by exact value and then by status class.
 */
#include <qxapp/status.h>

#include <cstdio>
#include <string>

namespace qx {
namespace {

const char* Meaning(uint16_t sw) {
    // Case values must be distinct to compile, so each listed code has exactly one text, and an
    // exact match here wins over the class checks below; for example, 0x6A88 becomes "6A88
    // referenced data not found".
    switch (sw) {
        case kSwSuccess: return "success";
        case kSwWrongLength: return "wrong length";
        case 0x6882: return "secure messaging not supported";
        case kSwSecurityNotSatisfied: return "security status not satisfied";
        case kSwAuthBlocked: return "authentication method blocked";
        case 0x6981: return "command incompatible with file structure";
        case kSwConditionsNotSatisfied: return "conditions of use not satisfied";
        case 0x6986: return "command not allowed (no current EF)";
        case 0x6A88: return "referenced data not found";
        case 0x6581: return "memory failure";
        case 0x6988: return "incorrect secure messaging data (MAC)";
        case kSwWrongData: return "incorrect data";
        case 0x6A86: return "incorrect parameters P1-P2";
        case kSwFileNotFound: return "file not found";
        case kSwRecordNotFound: return "record not found";
        case kSwNotEnoughMemory: return "not enough memory space (or no free container record)";
        case 0x6A89: return "file already exists";
        case 0x6B00: return "wrong parameters (offset outside the file)";
        case 0x6D00: return "instruction not supported";
        case 0x6E00: return "class not supported";
        case 0x6F00: return "no precise diagnosis";
        case 0x6300: return "authentication failed";
        case kStRefused: return "refused by the library (bad length or argument)";
        case kStNoPort: return "no reader port is open";
        case kStPinCancelled: return "PIN entry cancelled, or PIN blocked";
        case kStCardInfoOnly: return "card creation confirmed, card not written";
        case kStContainerFree: return "container not active";
        case kStContainerNotFound: return "container not found, or PIN not given";
        case kStContainerExists: return "a container with this name is already active";
        case kStCertificateAbsent: return "no certificate stored";
        case kStNoSuchRecord: return "no such container record";
        case kStCertificateDamaged: return "certificate file holds a length over 2048 bytes";
        case kStIssuerKeyRefused: return "issuer.key refused (group or others may access it, or not a plain file, or too long)";
        case kRdNoReader: return "no reader at this port";
        case kRdInUse: return "reader or token image in use by another process";
        case kRdNoCard: return "no card in the reader";
        case kRdCardReset: return "card removed or reset by another application";
        case kRdTransmission: return "transmission or protocol error";
        case kRdInvalidHandle: return "invalid handle (port not open)";
        case kRdAnswerTooLarge: return "card answer larger than the response buffer";
        case kRdNoService: return "reader service not available (is pcscd running?)";
        case kRdImageCorrupt: return "token image unreadable or corrupt";
        case kRdImageExists: return "a token image already exists on this port";
        case kRdImageIoError: return "token image or its directory cannot be written";
        case kMathFailure: return "host cryptography failed";
        case kMathBadInput: return "host cryptography refused its input";
        default: break;
    }
    // StatusText catches these before it calls Meaning, so this null never reaches the std::string
    // built from the result.
    if (IsVerifyFailed(sw)) return nullptr;  // formatted with its count below
    if (IsBytesAvailable(sw)) return "response bytes waiting";
    // Only the high byte is compared, so every status that shares kSwCorrectLength's high byte
    // gets this text, whatever its low byte.
    if ((sw & 0xFF00) == kSwCorrectLength) return "wrong Le";
    // A status that is listed nowhere and matches no class still gets its hex code in front, from
    // StatusText.
    return "unknown status";
}

}  // namespace

std::string StatusText(uint16_t sw) {
    char code[8];
    // Four uppercase hex digits and a space take five characters plus the terminator, which fits
    // the eight-byte buffer; 0x6B00 gives "6B00 ".
    std::snprintf(code, sizeof code, "%04X ", static_cast<unsigned>(sw));
    if (IsVerifyFailed(sw)) {
        // The low four bits are taken as the count, so a failed verification with low nibble 1
        // reads "verification failed, 1 try left", and with 2 it reads "verification failed, 2
        // tries left".
        const unsigned left = sw & 0x0Fu;
        return code + ("verification failed, " + std::to_string(left) + (left == 1 ? " try left" : " tries left"));
    }
    return code + std::string(Meaning(sw));
}

}  // namespace qx
