// The token image: the card's EEPROM as bytes, in two formats.
//
// Body (both formats): profile (version 2, type letter 1, serial 9, pool 2), transport
// key (16), APDU count (8), MF present (1), then the MF node. A node: kind (1), FID (2),
// creation length (1) and bytes, capacity (2), then by kind:
//   MF/DF        master key present (1) [+ 16], child count (2), children
//   transparent  / record file: the capacity's bytes of content
//   key file     entry count (1), per entry: header (8), value length (1), value,
//                tries left (1)
//   RSA file     presence mask (1, bit n-1 = parameter n), per present parameter:
//                length (1) and bytes
//
// Format 1, one copy, replaced as a whole by each commit (temporary file and rename):
//   offset  size  content
//   0       8     magic "QXTOKEN" 1A
//   8       2     format version 1
//   10      2     reserved, 0
//   12      4     body length n
//   16      n     body
//   16+n    32    SHA-256 of bytes 0 .. 16+n
//
// Format 2, a header and two state slots of S bytes each, written in place:
//   0       8     magic "QXTOKEN" 1A
//   8       2     format version 2
//   10      2     reserved, 0
//   12      4     slot size S (a multiple of 4096)
//   16      32    SHA-256 of bytes 0 .. 16
//   48      4048  zero
//   4096    S     slot 0
//   4096+S  S     slot 1            (the file is exactly 4096 + 2 S bytes)
// A slot: sequence number (8), body length n (4), body, SHA-256 of the slot's bytes
// 0 .. 12+n (32); the rest of the slot is not read (older, longer bodies leave bytes
// there). A commit writes the slot that is not current with the next sequence number.
//
// All integers are big-endian. Decoding checks every length, the capacities against
// the creation bytes, the memory of every directory (summed without overflow), the FIDs
// and the nesting depth, so a damaged or hostile image is refused, never trusted.
#pragma once

#include <array>
#include <optional>

#include "eeprom.h"
#include "common/bytes.h"

namespace qx::token {

inline constexpr std::array<uint8_t, 8> kImageMagic = {'Q', 'X', 'T', 'O', 'K', 'E', 'N', 0x1A};
inline constexpr uint16_t kSingleCopyFormat = 1;
inline constexpr uint16_t kSlottedFormat = 2;
// Where the slots start; the header before them is zero past its 48 bytes.
inline constexpr uint32_t kSlotsOffset = 4096;
inline constexpr uint32_t kSlotAlignment = 4096;
// Sequence number, length, digest.
inline constexpr uint32_t kSlotOverhead = 8 + 4 + 32;
inline constexpr uint32_t kMaxSlotSize = 4u << 20;

SecureBytes EncodeBody(const Eeprom& eeprom);
std::optional<Eeprom> DecodeBody(ByteView body);

// Format 1, as images were written before the slots (tests and conversion use it).
SecureBytes EncodeImage(const Eeprom& eeprom);

// The 4096-byte header of a format 2 file with this slot size.
SecureBytes EncodeSlottedHeader(uint32_t slot_size);
// One slot's meaningful bytes (sequence, length, body, digest).
SecureBytes EncodeSlot(uint64_t sequence, ByteView body);

// What a file holds, once decoded.
struct DecodedImage {
    Eeprom eeprom;
    uint16_t format = 0;
    uint32_t slot_size = 0;   // format 2
    int current_slot = 0;     // format 2: the slot that won
    uint64_t sequence = 0;    // format 2: its sequence number
    bool other_slot_valid = false;
};
// A whole image file of either format; nullopt when it is not a sound image. In format
// 2 the valid slot with the higher sequence number wins; a slot that fails its checksum
// is an interrupted commit and is passed over; refused: a bad header or file size, no
// valid slot, two valid slots with the same number, and a slot whose checksum holds but
// whose content breaks the card's rules.
std::optional<DecodedImage> DecodeImageFile(ByteView file);
// The state of a whole image file of either format.
std::optional<Eeprom> DecodeImage(ByteView file);

}  // namespace qx::token
