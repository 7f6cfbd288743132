#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <qxapp/reader_select.h>
#include <qxapp/status.h>
#include <qxapp/trace.h>

#include "common/hex.h"
#include "tool.h"

namespace qx::tool {

void ApplyGlobals(const Globals& g) {
    if (!g.token_dir.empty()) ::setenv("QXAPP_TOKEN_DIR", g.token_dir.c_str(), 1);
    if (g.trace_given) trace::Configure(g.trace.empty() ? "stderr" : g.trace);
}

std::string Hex(ByteView bytes) { return ToHex(bytes); }

std::optional<Bytes> ParseHex(std::string_view text) { return qx::ParseHex(text, " :"); }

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
    // A note means the token image itself could not be written: a file error.
    if (const std::string note = TakeReaderNote(); !note.empty()) {
        std::cerr << "qxtool: " << note << "\n";
        return kExitFile;
    }
    return ExitFor(sw);
}

int Error(const std::string& message, int code) {
    std::cerr << "qxtool: " << message << "\n";
    return code;
}

}  // namespace qx::tool
