// PKCS #1 v1.5-style RSA blocks of this card family, built and stripped in operand order
// (least significant byte first, as the card and the maths library take them).
//
// A block B[0] .. B[k-1] (B[0] most significant) of k bytes carrying d data bytes:
//   type 1  00 01 FF..FF 00 <SHA-1 DigestInfo prefix, 15> data   signature of a 20-byte digest
//   type 2  00 01 FF..FF 00 <MD5 DigestInfo prefix, 18>   data   signature of a 16-byte digest
//   type 3  00 02 80..80 00 data                                 encryption (constant fill 80)
//   type 4  00 01 FF..FF 00 data                                 signature of anything else
// The fill is at least 8 bytes: a k-byte block of type 3 or 4 carries at most k - 11 data
// bytes (117 for 1024 bits, 53 for 512 bits).
#pragma once

#include <cstdint>

#include "session/bytes.h"

namespace qx {

// Writes the k-byte block of `type` for the d data bytes found at the start of buffer,
// reversed (operand order), into buffer, which must hold k bytes. A type outside 1..4, or
// data that leave fewer than 8 fill bytes, leave the buffer unchanged.
void Pad_RsaBlock(uint8_t* buffer, uint32_t d, uint32_t k, int16_t type);

// Strips an a-byte RSA result in operand order: the data area is what lies below the
// first 00 byte found scanning down from buffer[a-3]; types 1 and 2 drop the 15 / 18
// prefix bytes ahead of the data. On success the first *d bytes of buffer hold the data
// in natural order; otherwise *d is the data area's length and the buffer is unchanged.
// Neither the block type, the fill nor the prefix is checked: callers that must know a
// block is well formed compare it whole (see rsa::PadBlock).
void Unpad_RsaBlock(uint8_t* buffer, int32_t a, uint32_t* d, int16_t type);

namespace rsa {

inline constexpr int16_t kPadSha1 = 1;
inline constexpr int16_t kPadMd5 = 2;
inline constexpr int16_t kPadEncrypt = 3;
inline constexpr int16_t kPadSignData = 4;

// Signatures choose the padding by the length of what they sign: 20 bytes are taken for a
// SHA-1 digest, 16 for an MD5 digest, anything else is signed as it is.
int16_t SignaturePadding(uint32_t length);

// Most data bytes a k-byte block of this type carries (0 when none fit).
uint32_t MaxBlockData(uint32_t k, int16_t type);

// The padded block of `data` in operand order into out[0..k). False, and nothing written,
// for an unknown type or data longer than MaxBlockData.
bool PadBlock(ByteView data, uint32_t k, int16_t type, uint8_t* out);

// The operand of a block carried without padding: the k-1 data bytes reversed, then 00
// (the most significant byte), so the number is always below the modulus.
void RawBlock(ByteView data, uint32_t k, uint8_t* out);

// Constant-time equality of two byte strings of the same length (false otherwise).
bool SameBytes(ByteView a, ByteView b);

}  // namespace rsa
}  // namespace qx
