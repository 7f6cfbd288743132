// Hexadecimal text of bytes: the one encoder and decoder of the library, the card
// emulator and the tools. Traces and tools print uppercase; the maths library's text
// forms and Format_Hex are lowercase; decoding accepts either case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace qx {

enum class HexCase { kUpper, kLower };

namespace hex_detail {
inline constexpr char kUpperDigits[] = "0123456789ABCDEF";
inline constexpr char kLowerDigits[] = "0123456789abcdef";
inline const char* Digits(HexCase letters) {
    return letters == HexCase::kUpper ? kUpperDigits : kLowerDigits;
}
}  // namespace hex_detail

/// Two digits of one byte at text[0], text[1].
inline void WriteHexByte(uint8_t b, char* text, HexCase letters = HexCase::kUpper) {
    const char* digits = hex_detail::Digits(letters);
    text[0] = digits[b >> 4];
    text[1] = digits[b & 0x0F];
}

/// 2n digits then a NUL: text holds at least 2 * bytes.size() + 1 chars.
inline void WriteHex(ByteView bytes, char* text, HexCase letters = HexCase::kUpper) {
    for (size_t i = 0; i < bytes.size(); ++i) WriteHexByte(bytes[i], text + 2 * i, letters);
    text[2 * bytes.size()] = '\0';
}

inline void AppendHex(std::string& out, ByteView bytes, HexCase letters = HexCase::kUpper) {
    const size_t start = out.size();
    out.resize(start + 2 * bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) WriteHexByte(bytes[i], out.data() + start + 2 * i, letters);
}

inline std::string ToHex(ByteView bytes, HexCase letters = HexCase::kUpper) {
    std::string out;
    AppendHex(out, bytes, letters);
    return out;
}

/// Value of one hexadecimal digit (either case), or -1.
inline int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// True if text is an even number of hexadecimal digits (and nothing else).
inline bool IsHexText(std::string_view text) {
    if (text.size() % 2 != 0) return false;
    for (char c : text)
        if (HexDigitValue(c) < 0) return false;
    return true;
}

/// Decodes text that IsHexText accepted into text.size() / 2 bytes at out.
inline void DecodeHex(std::string_view text, uint8_t* out) {
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out[i / 2] = static_cast<uint8_t>(HexDigitValue(text[i]) << 4 | HexDigitValue(text[i + 1]));
}

/// The bytes of text, skipping any character of `ignore` between digits (a tool's
/// "00 A4:04"); nullopt for any other character or an odd number of digits.
inline std::optional<Bytes> ParseHex(std::string_view text, std::string_view ignore = {}) {
    Bytes out;
    out.reserve(text.size() / 2);
    int high = -1;
    for (char c : text) {
        if (ignore.find(c) != std::string_view::npos) continue;
        const int d = HexDigitValue(c);
        if (d < 0) return std::nullopt;
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    if (high >= 0) return std::nullopt;
    return out;
}

}  // namespace qx
