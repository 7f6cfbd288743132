/// @file profile.h
/// What a virtual token is when its image is created: the card information it reports
/// (version, type letter, serial) and the size of its memory pool.
#pragma once

#include <array>
#include <cstdint>

namespace qx::token {

/// Pool of a default token: after the MF key file and a ten-record container list,
/// 31 336 bytes are free, which issuance turns into exactly ten 3000-byte containers.
inline constexpr uint16_t kDefaultPoolSize = 32768;
/// Pool of a small token: 3960 bytes free after the MF key file (4096 or less), so
/// issuance makes a one-record list and one container.
inline constexpr uint16_t kSmallPoolSize = 4096;

struct Profile {
    /// GET INFO bytes 0-1. The library accepts 00 81 and 86 01; anything else makes a
    /// card it refuses (useful to test that refusal).
    std::array<uint8_t, 2> version{0x86, 0x01};
    /// GET INFO byte 3. 'I' or 'H': the card generates keys, signs and decrypts itself;
    /// any other letter (e.g. 'G'): the host does, and keys are blobs in plain files.
    char type_letter = 'I';
    /// Bytes the MF can hand out to its files and directories.
    uint16_t pool_size = kDefaultPoolSize;
    /// GET INFO bytes 4-12. All zero when creating an image: a random serial is drawn.
    std::array<uint8_t, 9> serial{};
};

/// 86 01, 'I', 32 KiB pool: issues ten containers, on-card RSA.
Profile DefaultProfile();
/// 86 01, 'I', 4 KiB pool: issues one container.
Profile SmallProfile();
/// True for the type letters whose cards do RSA themselves ('H', 'I').
bool IsOnCardRsa(char type_letter);

}  // namespace qx::token
