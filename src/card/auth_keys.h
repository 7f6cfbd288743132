// Key choice for external authentication and the issuer key: shared by the card
// commands, the PIN services and card creation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qx {

inline constexpr size_t kAuthKeyLength = 16;
inline constexpr uint32_t kAuthChallengeLength = 8;

/// The default card key, held by key types 01, 03, 80, 81 and 83 until a card's keys are
/// changed.
inline constexpr std::array<uint8_t, kAuthKeyLength> kDefaultCardKey = {
    0x0e, 0x93, 0x32, 0x35, 0x3a, 0x33, 0x2d, 0x5b,
    0x04, 0x26, 0x7a, 0x45, 0x07, 0x17, 0x51, 0x63};

/// The issuer key is stored XORed with this mask.
inline constexpr std::array<uint8_t, kAuthKeyLength> kIssuerKeyMask = {
    'q', 'r', 's', '/', 't', 'u', 'v', '/', 'w', 'x', 'z', '/', 'a', 'b', 'd', '/'};

/// True for the key types that have a key: 00 (issuer key), 01, 03, 80, 81, 83.
bool IsAuthKeyType(uint8_t key_type);

/// Fills `key` and `key_length` with the key of `key_type`: for 00 the issuer key
/// (Read_IssuerKey; when there is none the buffer keeps what it held), for the others
/// the default card key; the length is 16 either way, and the status 0x9000. A type
/// without a key (status 0) and an issuer key file that exists but is refused (its own
/// status) leave the buffer as it was and set the length to 0.
/// `key` must hold 16 bytes.
uint16_t Select_AuthKey(uint8_t key_type, uint8_t* key, int16_t* key_length);

/// Reads the issuer key from the key store: the value's first bytes (at most 16) are
/// copied into `key` and unmasked; bytes beyond a shorter value keep what the buffer
/// held. `length` gets the value's size. Returns 0x9000; 0 with nothing changed when the
/// value is missing; kStIssuerKeyRefused with nothing changed (and a trace comment) when
/// the file is there but refused. `key` must hold 16 bytes.
uint16_t Read_IssuerKey(uint8_t* key, int16_t* length);

}  // namespace qx
