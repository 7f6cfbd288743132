/*
 * Splits a short APDU into header, data field and Le: four bytes is case 1, five is case 2, and
 * longer ones must carry exactly Lc data bytes plus at most one Le byte.
 */
#include "command.h"

namespace qx::token {

std::optional<Command> ParseCommand(ByteView apdu) {
    if (apdu.size() < 4) return std::nullopt;
    Command c;
    c.cla = apdu[0];
    c.ins = apdu[1];
    c.p1 = apdu[2];
    c.p2 = apdu[3];
    c.header = {c.cla, c.ins, c.p1, c.p2, 0};
    if (apdu.size() == 4) return c;
    const size_t b4 = apdu[4];
    if (apdu.size() == 5) {
        c.le = b4 == 0 ? 256u : static_cast<uint32_t>(b4);
        return c;
    }
    const size_t lc = b4 == 0 ? 256 : b4;
    // Example: Lc 02 needs a 7-byte or an 8-byte APDU.
    if (apdu.size() != 5 + lc && apdu.size() != 6 + lc) return std::nullopt;
    c.header[4] = apdu[4];
    c.has_data = true;
    c.data = apdu.subspan(5, lc);
    if (apdu.size() == 6 + lc) {
        const uint8_t le = apdu[5 + lc];
        c.le = le == 0 ? 256u : le;
    }
    return c;
}

}  // namespace qx::token
