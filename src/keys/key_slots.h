// The four key slots of a key container and the key sizes they hold.
//
//   key type  kind        bits  size code  files (public, private)  created flags  key state
//   0         exchange    1024  0          set 0: 0004, 0005        1, 2           11 = "1"
//   1         exchange     512  1          set 1: 0004, 0005        5, 6           11 = "2"
//   2         signature   1024  0          set 2: 0004, 0005        3, 4           12 = "1"
//   3         signature    512  1          set 3: 0004, 0005        7, 8           12 = "2"
//
// Every set names the same two files of the current container directory, so the file id
// cannot tell a 512-bit key from a 1024-bit one: the size of a key always comes from the
// slot that was chosen (by key type, or by the key state of the property file), never
// from comparing a file id with the sets.
#pragma once

#include <cstdint>

#include <qxapp/key_records.h>

#include "issue/card_layout.h"

namespace qx::keys {

enum class KeyKind : int16_t { kExchange = 0, kSignature = 1 };

// The eight file-id constants of the four sets, kept apart so that a card with separate
// files per set needs only new values here.
inline constexpr layout::FileId kPublicKeyFileSet0 = layout::kPublicKeyFile;
inline constexpr layout::FileId kPrivateKeyFileSet0 = layout::kPrivateKeyFile;
inline constexpr layout::FileId kPublicKeyFileSet1 = layout::kPublicKeyFile;
inline constexpr layout::FileId kPrivateKeyFileSet1 = layout::kPrivateKeyFile;
inline constexpr layout::FileId kPublicKeyFileSet2 = layout::kPublicKeyFile;
inline constexpr layout::FileId kPrivateKeyFileSet2 = layout::kPrivateKeyFile;
inline constexpr layout::FileId kPublicKeyFileSet3 = layout::kPublicKeyFile;
inline constexpr layout::FileId kPrivateKeyFileSet3 = layout::kPrivateKeyFile;

inline constexpr uint32_t kBits1024 = 1024;
inline constexpr uint32_t kBits512 = 512;
inline constexpr int16_t kSizeCode1024 = 0;
inline constexpr int16_t kSizeCode512 = 1;
// Largest modulus and component the records hold (1024-bit key).
inline constexpr uint32_t kMaxModulusLength = 128;
inline constexpr uint32_t kMaxComponentLength = 64;

struct KeySlot {
    int16_t key_type;                 // 0..3
    KeyKind kind;
    uint32_t bits;                    // 1024 or 512
    int16_t size_code;                // 0 = 1024 bits, 1 = 512 bits (generation commands)
    layout::FileId public_file;
    layout::FileId private_file;
    int16_t public_created_position;  // property positions (1..8) of the created flags
    int16_t private_created_position;
    int16_t key_state_position;       // 11 exchange key, 12 signature key
    char key_state_digit;             // '1' = 1024 bits, '2' = 512 bits
    int16_t cert_flag_position;       // 9 exchange key, 10 signature key

    uint32_t ModulusLength() const { return bits / 8; }   // K: 128 or 64
    uint32_t ComponentLength() const { return bits / 16; }// h: 64 or 32
    int16_t KeyState() const { return static_cast<int16_t>(key_state_digit - '0'); }
};

// The slot of a key type, nullptr for any value other than 0..3.
const KeySlot* SlotOfType(int16_t key_type);

// The slot a key state of the property file points at: state 1 the kind's 1024-bit slot,
// state 2 its 512-bit slot; nullptr for state 0 (no key) and any other value.
const KeySlot* SlotOfState(KeyKind kind, int16_t key_state);

// The slot of the key the property file records for this kind (nullptr: no key).
const KeySlot* SelectedSlot(const RSA_KEY_PROPERTY& property, KeyKind kind);

// Modulus length in bytes (128 or 64) of the key the property file records for this
// kind, 0 when it records none. Block sizes of RSA operations come from here.
uint32_t SelectedModulusLength(const RSA_KEY_PROPERTY& property, KeyKind kind);

// The slot of a modulus size in bits for this kind (nullptr unless 1024 or 512).
const KeySlot* SlotOfBits(KeyKind kind, uint32_t bits);

// The created flag of a property position 1..8 (0 for anything else).
bool CreatedFlag(const RSA_KEY_PROPERTY& property, int16_t position);

}  // namespace qx::keys
