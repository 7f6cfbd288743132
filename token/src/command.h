// A command APDU as the card sees it (ISO/IEC 7816-4 short form).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "common/bytes.h"

namespace qx::token {

struct Command {
    uint8_t cla = 0;
    uint8_t ins = 0;
    uint8_t p1 = 0;
    uint8_t p2 = 0;
    // CLA INS P1 P2 and the Lc byte as sent (0 when there is no data field): the header
    // that secure-messaging MACs cover.
    std::array<uint8_t, 5> header{};
    bool has_data = false;
    ByteView data;
    std::optional<uint32_t> le;  // 1..256; Le 00 stands for 256

    uint16_t p1p2() const { return static_cast<uint16_t>(p1 << 8 | p2); }
};

// Cases 1 to 4. Lc 00 announces 256 data bytes. nullopt for a length that matches no
// case (the card answers 6700).
std::optional<Command> ParseCommand(ByteView apdu);

}  // namespace qx::token
