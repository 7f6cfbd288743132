/*
 * Generates RSA pairs through the platform maths library and stores them in key files as numbered
 * parameters (1 exponent, 2 modulus, 3 to 7 the CRT components), each at index n - 1. KeyLength
 * validates a file's parameters and yields the modulus length k. RsaWithKeyFile uses k to check
 * the operand, and for a private file it recomputes the unstored modulus from the components.
 * RsaState keeps a pair and imported public parameters outside any file; Reset empties both.
 */
#include "rsa_keys.h"

#include "card_status.h"
#include "platform/maths/maths.h"

namespace qx::token {
namespace {

// 64 and 128 bytes are the 512- and 1024-bit moduli; CRT components are half that.
bool IsModulusLength(size_t n) { return n == 64 || n == 128; }
bool IsComponentLength(size_t n) { return n == 32 || n == 64; }

// Operand least significant byte first, modulus big-endian, both k bytes.
bool BelowModulus(ByteView operand, ByteView modulus) {
    // Walks from the most significant byte, reading the little-endian operand from its end. The
    // operand must be at least k bytes, and RsaWithKeyFile checks that it is exactly k. Example
    // with k = 2: operand {05, 10} is 0x1005 and modulus {10, 07} is 0x1007; the first bytes
    // match, then 05 < 07, so the result is true. Equal values give false, so the operand must be
    // strictly below the modulus.
    const size_t k = modulus.size();
    for (size_t i = 0; i < k; ++i) {
        const uint8_t a = operand[k - 1 - i];
        if (a != modulus[i]) return a < modulus[i];
    }
    return false;
}

// The records only read the buffers they point to.
uint8_t* Field(const SecureBytes& value) { return const_cast<uint8_t*>(value.data()); }

}  // namespace

RsaParams GenerateRsaPair(uint32_t bits) {
    // For 1024 bits, k = 128 modulus bytes and h = 64 bytes per component.
    const size_t k = bits / 8;
    const size_t h = bits / 16;
    // Room as the host library allocates it: one spare byte per buffer.
    SecureBytes modulus(k + 1), exponent(kExponentSize + 1), private_modulus(k + 1);
    std::array<SecureBytes, 5> parts;
    for (auto& part : parts) part = SecureBytes(h + 1);
    PUBLIC_KEY pub{0, modulus.data(), exponent.data()};
    PRIVATE_KEY priv{0,
                     private_modulus.data(),
                     parts[0].data(),
                     parts[1].data(),
                     parts[2].data(),
                     parts[3].data(),
                     parts[4].data()};
    const RsaGenParams params{bits, 1};
    // Generation must succeed and report exactly the requested size; anything else is an internal
    // error.
    Require(MathRsaGenerateKeyPair(&pub, &priv, &params) == 0 && pub.bits == bits, kSwInternal);

    RsaParams out;
    // Trimming drops the spare byte that was allocated for the library.
    exponent.resize(kExponentSize);
    modulus.resize(k);
    out[kParamExponent - 1] = std::move(exponent);
    out[kParamModulus - 1] = std::move(modulus);
    for (size_t i = 0; i < parts.size(); ++i) {
        parts[i].resize(h);
        out[kParamFirstPrivate - 1 + i] = std::move(parts[i]);
    }
    return out;
}

void GenerateIntoFiles(Node& public_file, Node& private_file, uint32_t bits) {
    // Capacity is checked before the costly generation. For 1024 bits, the public file needs the
    // exponent plus 128 bytes and the private file 5 x 64 = 320.
    Require(kExponentSize + bits / 8 <= public_file.size && 5 * (bits / 16) <= private_file.size,
            kSwNoMemory);
    RsaParams pair = GenerateRsaPair(bits);
    // Parameters 1 and 2 go to the public file and 3 to 7 to the private file, leaving the other
    // slots of each file untouched.
    for (uint8_t n = kParamExponent; n <= kParamModulus; ++n)
        public_file.rsa[n - 1] = std::move(pair[n - 1]);
    for (uint8_t n = kParamFirstPrivate; n <= kParamLastPrivate; ++n)
        private_file.rsa[n - 1] = std::move(pair[n - 1]);
}

const SecureBytes& PublicParameter(const Node& public_file, uint8_t n) {
    Require(n == kParamExponent || n == kParamModulus, kSwP1P2);
    const SecureBytes& value = public_file.rsa[n - 1];
    // An empty parameter means it was never stored.
    Require(!value.empty(), kSwNoReference);
    return value;
}

void StoreParameter(Node& file, uint8_t n, ByteView value) {
    if (file.kind == FileKind::kRsaPublic) {
        Require(n == kParamExponent || n == kParamModulus, kSwP1P2);
        if (n == kParamExponent) {
            Require(value.size() == kExponentSize, kSwLength);
        } else {
            Require(IsModulusLength(value.size()), kSwLength);
            // The capacity check counts the exponent even when it is not yet stored.
            Require(kExponentSize + value.size() <= file.size, kSwNoMemory);
        }
    } else {
        Require(file.kind == FileKind::kRsaPrivate, kSwIncompatibleFile);
        Require(n >= kParamFirstPrivate && n <= kParamLastPrivate, kSwP1P2);
        Require(IsComponentLength(value.size()), kSwLength);
        // Each component is checked as if all five had its length: 32-byte components need 160
        // bytes.
        Require(5 * value.size() <= file.size, kSwNoMemory);
    }
    // Storing replaces any earlier value; KeyLength, not this function, checks that the components
    // agree in length.
    file.rsa[n - 1] = SecureBytes(value);
}

size_t KeyLength(const Node& file) {
    if (file.kind == FileKind::kRsaPublic) {
        const SecureBytes& modulus = file.rsa[kParamModulus - 1];
        Require(file.rsa[kParamExponent - 1].size() == kExponentSize && IsModulusLength(modulus.size()),
                kSwNoReference);
        return modulus.size();
    }
    Require(file.kind == FileKind::kRsaPrivate, kSwIncompatibleFile);
    // All five components must have prime1's length, and k is twice it: five 64-byte components
    // give a 128-byte modulus.
    const size_t half = file.rsa[kParamFirstPrivate - 1].size();
    for (uint8_t n = kParamFirstPrivate; n <= kParamLastPrivate; ++n)
        Require(IsComponentLength(file.rsa[n - 1].size()) && file.rsa[n - 1].size() == half,
                kSwNoReference);
    return 2 * half;
}

SecureBytes RsaWithKeyFile(const Node& file, ByteView operand) {
    const size_t k = KeyLength(file);
    // A stored key that is incomplete or inconsistent already fails inside KeyLength, before the
    // operand is looked at.
    Require(operand.size() == k, kSwLength);
    const auto bits = static_cast<uint32_t>(8 * k);
    SecureBytes result(k);
    auto length = static_cast<uint32_t>(k);
    uint32_t status;
    if (file.kind == FileKind::kRsaPublic) {
        const SecureBytes& modulus = file.rsa[kParamModulus - 1];
        Require(BelowModulus(operand, modulus), kSwData);
        const PUBLIC_KEY key{bits, Field(modulus), Field(file.rsa[kParamExponent - 1])};
        status = MathRsaPublic(result.data(), &length, operand.data(), static_cast<uint32_t>(k), &key);
    } else {
        SecureBytes modulus(k);
        // prime1, prime2, crtValue1..3 in parameter order.
        const auto part = [&](int i) { return Field(file.rsa[kParamFirstPrivate - 1 + i]); };
        PRIVATE_KEY key{bits, modulus.data(), part(0), part(1), part(2), part(3), part(4)};
        // The private modulus is not stored, so it is computed from the components into this
        // buffer before the operand can be checked against it.
        Require(MathRsaModulus(&key) == 0, kSwNoReference);
        Require(BelowModulus(operand, modulus), kSwData);
        status = MathRsaPrivate(result.data(), &length, operand.data(), static_cast<uint32_t>(k), &key);
    }
    // With length and operand checked, a refusal can only be about the key itself
    // (components that do not form one key, an even exponent).
    Require(status != kMathBadInput, kSwNoReference);
    // Any other failure, or a result of the wrong length, is an internal error.
    Require(status == 0 && length == k, kSwInternal);
    return result;
}

void RsaState::Reset() {
    // Cleared parameters read as absent, so PairParameter then fails with kSwConditions.
    for (auto& p : pair_) p.clear();
    for (auto& p : imported_) p.clear();
}

const SecureBytes& RsaState::PairParameter(uint8_t n) const {
    Require(n >= kParamExponent && n <= kParamLastPrivate, kSwP1P2);
    const SecureBytes& value = pair_[n - 1];
    Require(!value.empty(), kSwConditions);
    return value;
}

void RsaState::Import(uint8_t n, ByteView value) {
    Require(n == kParamExponent || n == kParamModulus, kSwP1P2);
    // Only the length is validated here; no file capacity applies to an imported parameter.
    Require(n == kParamExponent ? value.size() == kExponentSize : IsModulusLength(value.size()),
            kSwLength);
    imported_[n - 1] = SecureBytes(value);
}

}  // namespace qx::token
