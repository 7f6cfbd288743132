/*
 * Builds the --json output by hand. JsonString escapes text into a quoted literal. JsonObject
 * keeps key/value pairs whose values are already JSON text and joins them in insertion order.
 * JsonArray joins JSON items that are already formed. IsPrintableUtf8 decides whether card name
 * bytes can be shown as plain text, and JsonObject::Name uses it to choose between the raw text
 * and the Printable form, adding a hexadecimal companion field in both cases. ShownName is the
 * plain-listing counterpart; it quotes names that hold a space or a quote.
 */
#include "json.h"

#include <cstdio>

#include "tool.h"

namespace qx::tool {

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

bool IsPrintableUtf8(ByteView bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        const uint8_t b = bytes[i];
        size_t more = 0;
        uint32_t code = 0;
        if (b < 0x80) {
            if (b < 0x20 || b == 0x7F) return false;
            ++i;
            continue;
        }
        // The lead byte fixes both the number of continuation bytes and the payload bits. For
        // example, 0xC3 matches 110xxxxx, which gives more = 1 and a starting code of 0x03.
        if ((b & 0xE0) == 0xC0) more = 1, code = b & 0x1F;
        else if ((b & 0xF0) == 0xE0) more = 2, code = b & 0x0F;
        else if ((b & 0xF8) == 0xF0) more = 3, code = b & 0x07;
        else return false;
        // Rejects a sequence whose continuation bytes would run past the end. With i = 0, more = 1
        // and size 2, the check passes.
        if (i + more >= bytes.size()) return false;
        for (size_t k = 1; k <= more; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            code = code << 6 | (bytes[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (code < kMin[more] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
        i += more + 1;
    }
    return true;
}

JsonObject& JsonObject::Raw(const std::string& key, std::string json) {
    fields_.emplace_back(key, std::move(json));
    return *this;
}

JsonObject& JsonObject::Name(const std::string& key, ByteView bytes) {
    // The _hex field is added even when the text form is lossless, so a consumer can always rely
    // on "<key>_hex".
    const std::string text = IsPrintableUtf8(bytes) ? std::string(bytes.begin(), bytes.end()) : Printable(bytes);
    Str(key, text);
    return Str(key + "_hex", Hex(bytes));
}

std::string JsonObject::Text() const {
    std::string out = "{";
    for (size_t i = 0; i < fields_.size(); ++i)
        out += (i ? "," : "") + JsonString(fields_[i].first) + ":" + fields_[i].second;
    return out + "}";
}

std::string ShownName(ByteView bytes) {
    const std::string text = Printable(bytes);
    if (text.find_first_of(" \"") == std::string::npos) return text;
    std::string quoted = "\"";
    // Inner quotes become \x22, so the surrounding quotes remain the only bare ones.
    for (char c : text) quoted += c == '"' ? std::string("\\x22") : std::string(1, c);
    return quoted + "\"";
}

std::string JsonArray(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out + "]";
}

}  // namespace qx::tool
