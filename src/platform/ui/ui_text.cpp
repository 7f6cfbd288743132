/*
 * Helpers that turn carriage-return line breaks into line feeds and measure a UTF-8 sequence from
 * its lead byte.
 */
#include "platform/ui/ui_text.h"

namespace qx {

std::string DisplayText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            // The "\n" of a "\r\n" pair is skipped, so "a\r\nb" and "a\rb" both give "a\nb".
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

size_t Utf8SequenceLength(uint8_t lead) {
    // For example, lead 0xE4 masked with 0xF0 is 0xE0, giving 3; a continuation byte such as 0x80
    // matches none of the tests and gives 1.
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

}  // namespace qx
