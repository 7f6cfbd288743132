// Secure messaging: data fields of commands that carry keys or PINs to the card are
// enciphered under a DES (8-byte key) or two-key triple-DES (16-byte key) key, and a
// 4-byte MAC over a fresh card challenge and the command is appended.
//
// The callers fetch the challenge, choose the key, build the command header (CLA 84)
// and send the result. Outputs are bounded: nothing is written past the capacity a
// caller states, and a result that would not fit it, or that would not fit the 256-byte
// data field of one command, is refused with status 0 before any work is done.
// These functions hold no state; their statuses are for the caller to store.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

inline constexpr size_t kSmChallengeLength = 8;
inline constexpr size_t kSmHeaderLength = 5;   // CLA INS P1 P2 Lc
inline constexpr size_t kSmMacLength = 4;
inline constexpr size_t kSmMaxCommandData = 256;
// Wrap_SMCommand: 1 length byte + data, padded, + MAC must fit one command's data field.
inline constexpr size_t kSmMaxWrapData = 246;
// Encrypt_SMData: the length byte counts the data, and the block must fit one command.
inline constexpr size_t kSmMaxEncryptData = 255;
// Compute_SMMac: a command header followed by at most one data field.
inline constexpr size_t kSmMaxMacData = kSmHeaderLength + kSmMaxCommandData;

/// Enciphers (length byte ‖ part1 ‖ part2 ‖ 80 00.., always padded, ISO/IEC 9797-1
/// method 2) in ECB and appends the first 4 bytes of the MAC over
/// (challenge(8) ‖ header(5) ‖ ciphertext ‖ 80 00 00).
/// key_type: 16 = two-key triple DES, 8 = single DES (`key` holds that many bytes);
/// 0 = no key: returns 1 and writes nothing. out_length: in = capacity of `out`, out =
/// bytes written. Any other key type, a null pointer, more than 246 data bytes or a
/// capacity too small for the result are refused with 0 and nothing written.
/// On success the output is the ciphertext and the 4 MAC bytes. If only the MAC fails,
/// its status is returned and the output holds the ciphertext alone (out_length says so).
uint16_t Wrap_SMCommand(const uint8_t* challenge, const uint8_t* header, const uint8_t* part1,
                        uint16_t part1_length, const uint8_t* part2, uint16_t part2_length,
                        const uint8_t* key, int16_t key_type, uint8_t* out, uint16_t* out_length);

/// Enciphers (length byte ‖ data), padded with 80 00.. only when not already a multiple
/// of 8, under a 16- or 8-byte key (ECB). out_length: in = capacity of `out`; set to 0,
/// then to the block length on success. Another key length, a null pointer, more than
/// 255 data bytes or a capacity too small: 0.
uint16_t Encrypt_SMData(const uint8_t* key, uint32_t key_length, const uint8_t* data,
                        uint32_t data_length, uint8_t* out, uint32_t* out_length);

/// Writes to mac[0..3] the first 4 bytes of the MAC over (challenge(8) ‖ data ‖ method-2
/// padding): retail MAC for a 16-byte key, DES CBC-MAC for an 8-byte key. Another key
/// length, a null pointer or more than 261 data bytes: 0.
uint16_t Compute_SMMac(const uint8_t* key, uint32_t key_length, const uint8_t* challenge,
                       const uint8_t* data, uint32_t data_length, uint8_t* mac);

}  // namespace qx
