// How messages are cut into RSA blocks, shared by encryption and signing.
#pragma once

#include <cstdint>
#include <optional>

namespace qx::rsa {

// A message of n bytes in pieces of p bytes: `full` leading pieces of p bytes, then a last
// piece holding the final 1..p bytes (a message of exactly m*p bytes ends in a full-size
// last piece). Nothing for an empty message.
struct Pieces {
    uint32_t full = 0;
    uint32_t last = 0;
};
std::optional<Pieces> Split(uint32_t n, uint32_t p);

// Block length in bytes of a key size the card family uses (1024 or 512 bits); 0 for any
// other size.
uint32_t BlockLength(uint32_t bits);

}  // namespace qx::rsa
