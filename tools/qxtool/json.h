// qxtool's --json output: one JSON document on standard output per command. Names read
// from a card are bytes; they are written as a JSON string when they are valid UTF-8 and
// in the \xNN text form otherwise, always together with their hexadecimal bytes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"

namespace qx::tool {

/// A JSON string literal (quotes included) of text that is valid UTF-8.
std::string JsonString(const std::string& text);
/// True when the bytes are valid UTF-8 without control characters.
bool IsPrintableUtf8(ByteView bytes);

/// An object built field by field, in order. Values are JSON text already.
class JsonObject {
public:
    JsonObject& Raw(const std::string& key, std::string json);
    JsonObject& Str(const std::string& key, const std::string& text) { return Raw(key, JsonString(text)); }
    JsonObject& Num(const std::string& key, long long value) { return Raw(key, std::to_string(value)); }
    JsonObject& Bool(const std::string& key, bool value) { return Raw(key, value ? "true" : "false"); }
    /// "<key>": the name as text (see above), "<key>_hex": its bytes.
    JsonObject& Name(const std::string& key, ByteView bytes);
    std::string Text() const;

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

/// A name for a text listing: printable ASCII as is, other bytes as \xNN, and in double
/// quotes when it holds a space or a quote, so that every name reads back unambiguously.
std::string ShownName(ByteView bytes);
inline std::string ShownName(const std::string& text) {
    return ShownName(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

/// "[a,b,...]" from JSON texts.
std::string JsonArray(const std::vector<std::string>& items);

}  // namespace qx::tool
