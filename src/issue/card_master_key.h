// The card master key of issuance: process-wide, starting as the default card key and
// refilled from the issuer key store by each issuance (a failed read keeps what it holds).
#pragma once

#include <array>
#include <cstdint>

#include "issue/card_layout.h"

namespace qx {

extern std::array<uint8_t, 16> g_CardMasterKey;

// The 16 bytes an entry is wrapped under.
const uint8_t* WrappingKeyFor(layout::WrapKey key);

}  // namespace qx
