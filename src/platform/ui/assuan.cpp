/*
 * Builds Assuan command lines for a pinentry client and takes its reply lines apart. AssuanCommand
 * escapes the argument one UTF-8 sequence at a time, so a cut at kAssuanMaxLine never splits a
 * character. The other functions each work on one reply line that the caller has already split
 * off.
 */
#include "platform/ui/assuan.h"

#include <charconv>

#include "common/hex.h"
#include "platform/ui/ui_text.h"

namespace qx {
namespace {

// Turns '%', every byte below 0x20 and DEL into '%' and two hex digits. Bytes from 0x80 up pass
// through unchanged, so UTF-8 stays intact: "50%" becomes "50%25".
void AppendEscaped(std::string& out, uint8_t b) {
    if (b == '%' || b < 0x20 || b == 0x7F) {
        char digits[2];
        WriteHexByte(b, digits);
        out.push_back('%');
        out.append(digits, 2);
    } else {
        out.push_back(static_cast<char>(b));
    }
}

// Matches whole words only, so "OK done" counts as OK but "OKAY" does not.
bool StartsWithWord(std::string_view line, std::string_view word) {
    if (line.substr(0, word.size()) != word) return false;
    return line.size() == word.size() || line[word.size()] == ' ';
}

}  // namespace

std::string AssuanCommand(std::string_view verb, std::string_view argument) {
    std::string line(verb);
    if (!argument.empty()) line.push_back(' ');
    const size_t limit = kAssuanMaxLine - 1;  // room for the LF
    std::string piece;
    // Each sequence is escaped into piece and added only if all of it fits, so the line ends
    // between characters. A sequence cut short by the end of the argument is clamped to the bytes
    // that are left.
    for (size_t i = 0; i < argument.size();) {
        size_t n = Utf8SequenceLength(static_cast<uint8_t>(argument[i]));
        if (i + n > argument.size()) n = argument.size() - i;
        piece.clear();
        for (size_t k = 0; k < n; ++k) AppendEscaped(piece, static_cast<uint8_t>(argument[i + k]));
        if (line.size() + piece.size() > limit) break;
        line += piece;
        i += n;
    }
    line.push_back('\n');
    return line;
}

AssuanReply ClassifyAssuanLine(std::string_view line) {
    if (StartsWithWord(line, "OK")) return AssuanReply::kOk;
    if (StartsWithWord(line, "ERR")) return AssuanReply::kErr;
    if (StartsWithWord(line, "D")) return AssuanReply::kData;
    if (StartsWithWord(line, "S")) return AssuanReply::kStatus;
    if (!line.empty() && line[0] == '#') return AssuanReply::kComment;
    if (StartsWithWord(line, "INQUIRE")) return AssuanReply::kInquire;
    return AssuanReply::kUnknown;
}

uint32_t AssuanErrorCode(std::string_view line) {
    // Parsing stops at the first non-digit: "ERR 83886179 cancelled" gives 83886179, while "ERR x"
    // gives 0.
    if (!StartsWithWord(line, "ERR") || line.size() < 5) return 0;
    std::string_view rest = line.substr(4);
    uint32_t code = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
    (void)ptr;
    return ec == std::errc() ? code : 0;
}

bool AssuanDecodeData(std::string_view data, SecureBytes& out) {
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] != '%') {
            out.push_back(static_cast<uint8_t>(data[i]));
            continue;
        }
        // A '%' needs two more characters, so a trailing "%4" fails. Bytes decoded before the bad
        // escape stay in out.
        if (i + 2 >= data.size()) return false;
        int hi = HexDigitValue(data[i + 1]), lo = HexDigitValue(data[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
        i += 2;
    }
    return true;
}

}  // namespace qx
