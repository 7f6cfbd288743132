// Text helpers shared by the dialog back ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qx {

// The module's message texts break lines with a lone carriage return (a Windows message
// box treats it as a line break). Terminals and pinentry need a line feed instead:
// "\r\n" and lone "\r" both become "\n".
std::string DisplayText(std::string_view text);

// Length of the UTF-8 sequence that starts with `lead`: 1 for ASCII and for bytes that
// cannot start a sequence (they are taken as they are), else 2 to 4.
size_t Utf8SequenceLength(uint8_t lead);

inline bool IsUtf8Continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace qx
