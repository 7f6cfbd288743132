// Key blobs: the form in which a host-RSA card keeps its keys in plain files.
//
// Key integer element of an n-byte value (Encode_KeyInteger):
//   02 [marker] len [00] value(n)
//   marker: 81 for n = 128, 41 for n = 64, 21 for n = 32, none otherwise;
//   len n, or n + 1 followed by 00 when the first value byte is above 80.
// The 41 / 21 markers are not DER, but every blob ever written carries them.
//
// Public-key blob (k = bits/8):
//   30 82 L(2, big-endian, = total - 4) | modulus element (n = k) | exponent element (its
//   first 3 bytes, no marker): 141 bytes for a 1024-bit key with a high first modulus byte
//   and exponent 01 00 01.
// Private-key blob (h = bits/16):
//   30 82 L | modulus element (n = k) | prime1, prime2 each 02 (h+1) 00 value(h), the zero
//   byte always there | crtValue2, crtValue3, crtValue1 as key integer elements (n = h).
//   crtValue1 travels last. 470..474 bytes for 1024 bits.
//
// The decoders read with one bounds-checked cursor limited to the blob's own length field
// (30 82 L, L + 4 within the given length), check every element's tag, marker and length
// byte, take no component that does not match the modulus size, and write the record only
// once the whole blob has been read: a malformed blob is status 0 and the record stays as
// it was.
#pragma once

#include <cstdint>

#include <qxapp/key_records.h>

namespace qx::keys {

inline constexpr uint32_t kMaxPubKeyBlob = 142;   // 4 + (3 + 1 + 128) + (2 + 1 + 3)
inline constexpr uint32_t kMaxPriKeyBlob = 474;
inline constexpr uint32_t kKeyBlobBuffer = 512;   // what a key file reader hands over

/// Writes the key integer element of n value bytes (n <= 128) at out (room for n + 4
/// bytes); returns its length.
uint32_t Encode_KeyInteger(const uint8_t* value, uint32_t n, uint8_t* out);

/// out: room for kMaxPubKeyBlob bytes. 0x9000, or 0 for a missing record or buffer, or
/// bits other than 1024 and 512 (nothing written then).
uint16_t Encode_PubKeyBlob(const PUBLIC_KEY* key, uint8_t* out, uint32_t* out_length);
/// out: room for kMaxPriKeyBlob bytes. 0x9000, or 0 as above.
uint16_t Encode_PriKeyBlob(const PRIVATE_KEY* key, uint8_t* out, uint32_t* out_length);

/// Fills the record's existing buffers (modulus bits/8 bytes, exponent: its bytes then a
/// zero byte, at most 5). 0x9000, or 0 for a blob not of the form.
uint16_t Decode_PubKeyBlob(PUBLIC_KEY* key, const uint8_t* blob, uint32_t length);
/// Fills modulus (bits/8) and the five components (bits/16 each). 0x9000 or 0.
uint16_t Decode_PriKeyBlob(PRIVATE_KEY* key, const uint8_t* blob, uint32_t length);

}  // namespace qx::keys
