// RSA key material on the card: the card's RSA key files (EEPROM) and, in RAM, the pair
// kept by generate-and-return for READ KEY PARAMETER and the imported public key.
// Parameter numbers: 1 exponent (4 bytes, 01 00 01 00 for 65537), 2 modulus, 3 to 7
// prime1, prime2, crtValue1, crtValue2, crtValue3; all big-endian.
#pragma once

#include <array>
#include <cstdint>

#include "node.h"
#include "common/bytes.h"

namespace qx::token {

inline constexpr uint8_t kParamExponent = 1;
inline constexpr uint8_t kParamModulus = 2;
inline constexpr uint8_t kParamFirstPrivate = 3;
inline constexpr uint8_t kParamLastPrivate = 7;
inline constexpr size_t kExponentSize = 4;

using RsaParams = std::array<SecureBytes, kRsaParams>;

// A fresh key pair with e = 65537 (1024 or 512 bits).
RsaParams GenerateRsaPair(uint32_t bits);

// Generates a pair into an RSA public and private key file. 6A84 when either file was
// created for a smaller key.
void GenerateIntoFiles(Node& public_file, Node& private_file, uint32_t bits);
// Parameter 1 or 2 of a public key file; 6A88 when it has not been stored.
const SecureBytes& PublicParameter(const Node& public_file, uint8_t n);
// Stores parameter 1-2 (public key file) or 3-7 (private key file): 6A86 for a number
// the file does not hold, 6700 for a length no key has, 6A84 for a key larger than the
// file was created for.
void StoreParameter(Node& file, uint8_t n, ByteView value);

// The modulus length in bytes (64 or 128) of the key an RSA key file holds; 6A88 when it
// holds no complete key: a public file without exponent or modulus, a private file
// without all five components or with components of different sizes.
size_t KeyLength(const Node& key_file);
// Raw RSA (no padding) with the key of an RSA public or private key file, on an operand of
// exactly the modulus length, least significant byte first; the result likewise. 6700 for
// another length, 6A80 for an operand not below the modulus, 6A88 when the file holds no
// usable key. A private key works from its CRT components; its modulus is their product.
SecureBytes RsaWithKeyFile(const Node& key_file, ByteView operand);

class RsaState {
public:
    void Reset();
    void GeneratePair(uint32_t bits) { pair_ = GenerateRsaPair(bits); }
    // 6985 before a pair was generated, 6A86 for a number outside 1-7.
    const SecureBytes& PairParameter(uint8_t n) const;
    // The imported public key register: 1 exponent, 2 modulus.
    void Import(uint8_t n, ByteView value);
    const SecureBytes& imported(uint8_t n) const { return imported_[n - 1]; }

private:
    RsaParams pair_;
    std::array<SecureBytes, 2> imported_;
};

}  // namespace qx::token
