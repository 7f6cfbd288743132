#include <qxapp/status.h>

#include <cstdio>
#include <string>

namespace qx {
namespace {

const char* Meaning(uint16_t sw) {
    if (const StatusWord* row = FindStatusWord(sw)) return row->meaning;
    if (IsVerifyFailed(sw)) return nullptr;  // formatted with its count below
    if (IsBytesAvailable(sw)) return "response bytes waiting";
    if ((sw & 0xFF00) == kSwCorrectLength) return "wrong Le";
    return "unknown status";
}

}  // namespace

const StatusWord* FindStatusWord(uint16_t sw) {
    for (const StatusWord& row : kStatusWords)
        if (row.value == sw) return &row;
    return nullptr;
}

std::string StatusText(uint16_t sw) {
    char code[8];
    std::snprintf(code, sizeof code, "%04X ", static_cast<unsigned>(sw));
    if (IsVerifyFailed(sw)) {
        const unsigned left = sw & 0x0Fu;
        return code + ("verification failed, " + std::to_string(left) + (left == 1 ? " try left" : " tries left"));
    }
    return code + std::string(Meaning(sw));
}

}  // namespace qx
