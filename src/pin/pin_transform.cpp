/*
 * The pointer overload rejects a null buffer or a length below 1, then forwards to the span
 * overload.
 */
#include "pin/pin_transform.h"

namespace qx {

void Transform_Pin(std::span<uint8_t> pin) {
    for (uint8_t& b : pin) {
        // For example, 0x31 becomes 0xB1 and 0x30 stays.
        if (b & 0x01) b = static_cast<uint8_t>(b | 0x80);
    }
}

void Transform_Pin(uint8_t* pin, int32_t length) {
    if (pin == nullptr || length < 1) return;
    Transform_Pin(std::span<uint8_t>(pin, static_cast<size_t>(length)));
}

}  // namespace qx
