// Status words the card answers with, and the exception a command handler throws to
// answer one. Handlers either return data with 9000 or throw; nothing else leaves them.
#pragma once

#include <cstdint>

#include <qxapp/status.h>

namespace qx::token {

// The card answers with the status words of the library's one table (qxapp/status.h);
// these are the short names the handlers use. kSwMemoryFailure, kSwSmNotSupported,
// kSwIncompatibleFile, kSwNoCurrentEf and kSwFileExists are the table's own names.
inline constexpr uint16_t kSwOk = qx::kSwSuccess;
inline constexpr uint16_t kSwVerifyFailedNoCount = qx::kSwAuthFailed;  // non-PIN key: wrong cryptogram
inline constexpr uint16_t kSwLength = qx::kSwWrongLength;
inline constexpr uint16_t kSwSecurity = qx::kSwSecurityNotSatisfied;
inline constexpr uint16_t kSwBlocked = qx::kSwAuthBlocked;
inline constexpr uint16_t kSwConditions = qx::kSwConditionsNotSatisfied;
inline constexpr uint16_t kSwSmMacWrong = qx::kSwSmDataWrong;
inline constexpr uint16_t kSwData = qx::kSwWrongData;
inline constexpr uint16_t kSwNotFound = qx::kSwFileNotFound;
inline constexpr uint16_t kSwNoRecord = qx::kSwRecordNotFound;
inline constexpr uint16_t kSwNoMemory = qx::kSwNotEnoughMemory;
inline constexpr uint16_t kSwP1P2 = qx::kSwWrongP1P2;
inline constexpr uint16_t kSwNoReference = qx::kSwReferenceNotFound;  // key or PIN reference not found
inline constexpr uint16_t kSwWrongParams = qx::kSwWrongParameters;    // offset out of range, bad P1
inline constexpr uint16_t kSwUnknownIns = qx::kSwInsNotSupported;
inline constexpr uint16_t kSwUnknownCla = qx::kSwClaNotSupported;
inline constexpr uint16_t kSwInternal = qx::kSwNoDiagnosis;

struct SwError {
    uint16_t sw;
};

[[noreturn]] inline void Fail(uint16_t sw) { throw SwError{sw}; }
inline void Require(bool condition, uint16_t sw) {
    if (!condition) Fail(sw);
}

}  // namespace qx::token
