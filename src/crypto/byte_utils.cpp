#include "crypto/byte_utils.h"

#include <cstddef>

namespace qx {

uint32_t Format_Hex(const uint8_t* bytes, uint32_t n, char* text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    if (!text) return 0;
    for (uint32_t i = 0; i < n; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    text[2 * std::size_t{n}] = '\0';
    return n;
}

uint32_t Reverse_Bytes(const uint8_t* source, uint32_t n, uint8_t* destination) {
    for (uint32_t i = 0; i < n; ++i) destination[i] = source[n - 1 - i];
    return n;
}

}  // namespace qx
