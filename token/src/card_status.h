// Status words the card answers with, and the exception a command handler throws to
// answer one. Handlers either return data with 9000 or throw; nothing else leaves them.
#pragma once

#include <cstdint>

#include <qxapp/status.h>

namespace qx::token {

inline constexpr uint16_t kSwOk = kSwSuccess;
inline constexpr uint16_t kSwVerifyFailedNoCount = 0x6300;   // non-PIN key: wrong cryptogram
inline constexpr uint16_t kSwMemoryFailure = 0x6581;         // the image could not be committed
inline constexpr uint16_t kSwLength = kSwWrongLength;        // 6700
inline constexpr uint16_t kSwSmNotSupported = 0x6882;        // CLA 04 (plain MAC)
inline constexpr uint16_t kSwIncompatibleFile = 0x6981;      // command does not fit the file kind
inline constexpr uint16_t kSwSecurity = kSwSecurityNotSatisfied;  // 6982
inline constexpr uint16_t kSwBlocked = kSwAuthBlocked;       // 6983
inline constexpr uint16_t kSwConditions = kSwConditionsNotSatisfied;  // 6985
inline constexpr uint16_t kSwNoCurrentEf = 0x6986;
inline constexpr uint16_t kSwSmMacWrong = 0x6988;
inline constexpr uint16_t kSwData = kSwWrongData;            // 6A80
inline constexpr uint16_t kSwNotFound = kSwFileNotFound;     // 6A82
inline constexpr uint16_t kSwNoRecord = kSwRecordNotFound;   // 6A83
inline constexpr uint16_t kSwNoMemory = kSwNotEnoughMemory;  // 6A84
inline constexpr uint16_t kSwP1P2 = 0x6A86;
inline constexpr uint16_t kSwNoReference = 0x6A88;           // key or PIN reference not found
inline constexpr uint16_t kSwFileExists = 0x6A89;
inline constexpr uint16_t kSwWrongParams = 0x6B00;           // offset out of range, bad P1
inline constexpr uint16_t kSwUnknownIns = 0x6D00;
inline constexpr uint16_t kSwUnknownCla = 0x6E00;
inline constexpr uint16_t kSwInternal = 0x6F00;

struct SwError {
    uint16_t sw;
};

[[noreturn]] inline void Fail(uint16_t sw) { throw SwError{sw}; }
inline void Require(bool condition, uint16_t sw) {
    if (!condition) Fail(sw);
}

}  // namespace qx::token
