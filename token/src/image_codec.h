// The token image: the card's EEPROM as one byte string.
//
//   offset  size  content
//   0       8     magic "QXTOKEN" 1A
//   8       2     format version (1), big-endian
//   10      2     reserved, 0
//   12      4     body length n, big-endian
//   16      n     body
//   16+n    32    SHA-256 of bytes 0 .. 16+n
//
// Body: profile (version 2, type letter 1, serial 9, pool 2), transport key (16), APDU
// count (8), MF present (1), then the MF node. A node: kind (1), FID (2), creation length
// (1) and bytes, capacity (2), then by kind:
//   MF/DF        master key present (1) [+ 16], child count (2), children
//   transparent  / record file: the capacity's bytes of content
//   key file     entry count (1), per entry: header (8), value length (1), value,
//                tries left (1)
//   RSA file     presence mask (1, bit n-1 = parameter n), per present parameter:
//                length (1) and bytes
// All integers are big-endian. Decoding checks every length, the capacities against the
// creation bytes, the memory of every directory and the nesting depth, so a damaged or
// hostile image is refused, never trusted.
#pragma once

#include <array>
#include <optional>

#include "eeprom.h"
#include "common/bytes.h"

namespace qx::token {

inline constexpr std::array<uint8_t, 8> kImageMagic = {'Q', 'X', 'T', 'O', 'K', 'E', 'N', 0x1A};
inline constexpr uint16_t kImageFormat = 1;

SecureBytes EncodeImage(const Eeprom& eeprom);
// nullopt when the bytes are not a sound image of this format.
std::optional<Eeprom> DecodeImage(ByteView image);

}  // namespace qx::token
