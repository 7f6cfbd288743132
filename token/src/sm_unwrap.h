// Secure messaging as the card receives it. The data field is
//   3DES-ECB(key, L || data || padding) || MAC(4)
// and the MAC is the first four bytes of the retail MAC (ISO/IEC 9797-1 algorithm 3)
// under the same key over
//   challenge(8) || CLA INS P1 P2 Lc (as sent) || ciphertext || 80 00 00.
// WRITE KEY always pads the plain block (method 2: 80 00.., a whole block when L + 1 is
// already a multiple of 8); UNBLOCK pads only when L + 1 is not a multiple of 8.
#pragma once

#include <array>

#include "security_state.h"
#include "common/bytes.h"

namespace qx::token {

enum class SmPadding { kAlways, kWhenNeeded };

// Checks the MAC (6988), deciphers and strips the length byte and padding (6A80 when the
// block is not well formed). 6700 when the data field cannot hold a ciphertext and MAC.
SecureBytes UnwrapSm(const Challenge& challenge, const std::array<uint8_t, 5>& header,
                     ByteView data, ByteView key, SmPadding padding);

}  // namespace qx::token
