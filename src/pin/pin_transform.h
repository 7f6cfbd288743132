// The PIN byte transform shared by the dialogs and the PIN services.
#pragma once

#include <cstdint>
#include <span>

namespace qx {

/// Sets the highest bit of every PIN byte whose lowest bit is 1 (byte | 0x80), in place.
/// Idempotent. A length below 1 or a null buffer changes nothing.
void Transform_Pin(uint8_t* pin, int32_t length);
void Transform_Pin(std::span<uint8_t> pin);

}  // namespace qx
