// Hexadecimal text, integers and byte masks.

#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/maths/maths.h"
#include "common/hex.h"
#include "platform/maths/maths_internal.h"

namespace qx {

int32_t MathHexToBytes(const char* text, uint8_t* out) {
    if (text == nullptr) return -1;
    const std::string_view view(text);
    // The size limit keeps the byte count representable in the int32_t return value; all checks
    // run before DecodeHex, so refused text leaves out untouched.
    if (!IsHexText(view) || view.size() / 2 > INT32_MAX) return -1;
    if (view.empty()) return 0;
    // A null out is accepted only for empty text, which returned 0 just above.
    if (out == nullptr) return -1;
    DecodeHex(view, out);
    return static_cast<int32_t>(view.size() / 2);
}

uint32_t MathHexToInt(const char* text, uint32_t* value) {
    if (text == nullptr || value == nullptr) return kMathBadInput;
    const std::string_view view(text);
    // Each digit adds 4 bits, so more than 8 digits could not fit in 32 bits.
    if (view.empty() || view.size() > 8) return kMathBadInput;
    uint32_t v = 0;
    for (char c : view) {
        const int digit = HexDigitValue(c);
        if (digit < 0) return kMathBadInput;
        v = v << 4 | static_cast<uint32_t>(digit);
    }
    *value = v;
    return 0;
}

uint32_t MathIntToBytes(uint32_t value, uint8_t* out, uint32_t* length) {
    if (out == nullptr || length == nullptr) return kMathBadInput;
    uint32_t n = 1;
    while (n < 4 && (value >> (8 * n)) != 0) ++n;
    for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(value >> (8 * (n - 1 - i)));
    *length = n;
    return 0;
}

uint32_t MathBytesAnd(const uint8_t* operand, uint32_t operand_len, const uint8_t* mask,
                      uint32_t mask_len, uint8_t* result, uint32_t* result_len) {
    // operand and result may be null when operand_len is 0; *result_len then receives 0.
    if (mask == nullptr || mask_len == 0 || result_len == nullptr ||
        (operand_len != 0 && (operand == nullptr || result == nullptr)))
        return kMathBadInput;
    // j wraps the mask: mask_len 2 over 5 bytes uses mask bytes 0,1,0,1,0.
    for (uint32_t i = 0, j = 0; i < operand_len; ++i) {
        result[i] = operand[i] & mask[j];
        if (++j == mask_len) j = 0;
    }
    *result_len = operand_len;
    return 0;
}

}  // namespace qx
