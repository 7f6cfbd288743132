/*
 * Splits n bytes into full p-byte pieces plus a final 1..p piece, and maps 512 or 1024 bits to
 * block bytes.
 */
#include "crypto/rsa_blocks.h"

namespace qx::rsa {

std::optional<Pieces> Split(uint32_t n, uint32_t p) {
    if (n == 0 || p == 0) return std::nullopt;
    const uint32_t last = n % p == 0 ? p : n % p;
    return Pieces{(n - last) / p, last};
}

uint32_t BlockLength(uint32_t bits) { return bits == 1024 || bits == 512 ? bits / 8 : 0; }

}  // namespace qx::rsa
