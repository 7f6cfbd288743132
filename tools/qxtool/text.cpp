#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <qxapp/status.h>

#include "platform/reader/reader_notes.h"
#include "session/trace.h"
#include "tool.h"

namespace qx::tool {

void ApplyGlobals(const Globals& g) {
    if (!g.token_dir.empty()) ::setenv("QXAPP_TOKEN_DIR", g.token_dir.c_str(), 1);
    if (g.trace_given) trace::Configure(g.trace.empty() ? "stderr" : g.trace);
}

std::string Hex(ByteView bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 15]);
    }
    return s;
}

std::optional<Bytes> ParseHex(std::string_view text) {
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ':') continue;
        const int d = digit(c);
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

std::string Printable(ByteView bytes) {
    std::string s;
    for (uint8_t b : bytes) {
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            s.push_back(static_cast<char>(b));
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", b);
            s += esc;
        }
    }
    return s;
}

int Fail(const std::string& what, uint16_t sw) {
    std::cerr << "qxtool: " << what << ": " << StatusText(sw) << "\n";
    // What the reader back end knows beyond the status: which file could not be written
    // and why, where the card only says "memory failure".
    if (const std::string note = TakeReaderNote(); !note.empty()) std::cerr << "  " << note << "\n";
    return kExitFailed;
}

int Error(const std::string& message, int code) {
    std::cerr << "qxtool: " << message << "\n";
    return code;
}

}  // namespace qx::tool
