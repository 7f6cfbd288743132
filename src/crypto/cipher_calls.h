// Bulk DES, triple DES and RC2 on the host in library calls of at most 256 input bytes.
//
// ECB: each call takes up to 256 data bytes. CBC: the input is IV ‖ data and each call
// takes the current IV followed by up to 248 data bytes; the IV of the next call is the
// last cipher block (the last 8 output bytes after an encryption call, the last 8
// ciphertext bytes consumed after a decryption call), so the chaining over the whole
// input is the standard one. Outputs are concatenated; nothing is padded and the IV is
// not copied to the output.
//
// The routine is passed in (the maths library's routine for the key, or a test's own
// wrapper around it), so that the calls can be observed.
#pragma once

#include <cstdint>
#include <functional>

#include "common/bytes.h"

namespace qx::cipher {

/// One library call, argument for argument as the maths routines: input, input length,
/// key, key length, mode, output, output length (in: capacity, out: bytes written).
using Routine = std::function<uint16_t(const uint8_t* in, uint32_t in_length, const uint8_t* key,
                                       uint32_t key_length, int16_t mode, uint8_t* out,
                                       uint32_t* out_length)>;

inline constexpr uint32_t kCallInput = 256;
inline constexpr uint32_t kCbcCallData = 248;
inline constexpr uint32_t kIvLength = 8;

/// Output bytes a successful call writes for `in_length` input bytes: in_length in ECB,
/// in_length - 8 in CBC. `out` must hold that many bytes; nothing is written beyond.
uint32_t OutputLength(uint32_t in_length, int16_t mode);

/// Encrypts `in` (mode 0 ECB, 1 CBC with `in` = IV ‖ data). Refused with 0, before any
/// call, for a null routine, another mode, a CBC input shorter than 16 bytes or data
/// that are not whole 8-byte blocks. Stops at the first call that fails and returns its
/// status. `out_length` is written only on success.
uint16_t EncryptInCalls(const Routine& routine, ByteView key, ByteView in, uint8_t* out,
                        uint32_t* out_length, int16_t mode);

/// Decrypts `in` likewise. Data that are not whole blocks are handed to the library as
/// they are (it refuses them). `out_length` is always written: the output length on
/// success, 0 otherwise.
uint16_t DecryptInCalls(const Routine& routine, ByteView key, ByteView in, uint8_t* out,
                        uint32_t* out_length, int16_t mode);

}  // namespace qx::cipher
