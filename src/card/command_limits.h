// Sizes the card commands accept. Each command was assembled in a fixed buffer, which
// bounds the data a caller may pass; data that would not fit is refused (status 0)
// before anything is sent.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx::card {

// A response (and a read) never brings more than 256 bytes.
inline constexpr int16_t kMaxResponse = 256;

inline constexpr uint32_t kMaxCreateFileData = 95;
inline constexpr uint32_t kMaxUpdateData = 251;     // myUpdate_Binary, myUpdate_Record
inline constexpr uint32_t kMaxPinData = 47;         // Verify_Pin, Change_Pin, UnBlock_Pin
inline constexpr uint32_t kMaxWriteKeyData = 95;
inline constexpr int16_t kMaxKeyParaData = 195;     // Save_KeyPara

// The MAC a protected read carries in its data field.
inline constexpr size_t kReadMacLength = 4;

}  // namespace qx::card
