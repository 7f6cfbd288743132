/*
 * Implements the two byte helpers declared in the header, passing hex formatting to the shared
 * lowercase encoder.
 */
#include "crypto/byte_utils.h"

#include "common/hex.h"

namespace qx {

uint32_t Format_Hex(const uint8_t* bytes, uint32_t n, char* text) {
    // A null text buffer returns 0 and writes nothing.
    if (!text) return 0;
    WriteHex({bytes, n}, text, HexCase::kLower);
    return n;
}

uint32_t Reverse_Bytes(const uint8_t* source, uint32_t n, uint8_t* destination) {
    for (uint32_t i = 0; i < n; ++i) destination[i] = source[n - 1 - i];
    return n;
}

}  // namespace qx
