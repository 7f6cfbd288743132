// Hexadecimal text and byte reversal, wherever bytes cross between representations.
#pragma once

#include <cstdint>

namespace qx {

// Lowercase hexadecimal text of n bytes, two digits per byte, NUL-terminated: text needs
// 2n + 1 bytes. Returns n.
uint32_t Format_Hex(const uint8_t* bytes, uint32_t n, char* text);

// destination[i] = source[n - 1 - i]. The buffers must be distinct. Returns n.
uint32_t Reverse_Bytes(const uint8_t* source, uint32_t n, uint8_t* destination);

}  // namespace qx
