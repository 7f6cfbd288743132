#include "rsa_keys.h"

#include "card_status.h"
#include "platform/maths/maths.h"

namespace qx::token {
namespace {

bool IsModulusLength(size_t n) { return n == 64 || n == 128; }
bool IsComponentLength(size_t n) { return n == 32 || n == 64; }

}  // namespace

RsaParams GenerateRsaPair(uint32_t bits) {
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
    Require(MathRsaGenerateKeyPair(&pub, &priv, &params) == 0 && pub.bits == bits, kSwInternal);

    RsaParams out;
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
    Require(kExponentSize + bits / 8 <= public_file.size && 5 * (bits / 16) <= private_file.size,
            kSwNoMemory);
    RsaParams pair = GenerateRsaPair(bits);
    for (uint8_t n = kParamExponent; n <= kParamModulus; ++n)
        public_file.rsa[n - 1] = std::move(pair[n - 1]);
    for (uint8_t n = kParamFirstPrivate; n <= kParamLastPrivate; ++n)
        private_file.rsa[n - 1] = std::move(pair[n - 1]);
}

const SecureBytes& PublicParameter(const Node& public_file, uint8_t n) {
    Require(n == kParamExponent || n == kParamModulus, kSwP1P2);
    const SecureBytes& value = public_file.rsa[n - 1];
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
            Require(kExponentSize + value.size() <= file.size, kSwNoMemory);
        }
    } else {
        Require(file.kind == FileKind::kRsaPrivate, kSwIncompatibleFile);
        Require(n >= kParamFirstPrivate && n <= kParamLastPrivate, kSwP1P2);
        Require(IsComponentLength(value.size()), kSwLength);
        Require(5 * value.size() <= file.size, kSwNoMemory);
    }
    file.rsa[n - 1] = SecureBytes(value);
}

void RsaState::Reset() {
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
    Require(n == kParamExponent ? value.size() == kExponentSize : IsModulusLength(value.size()),
            kSwLength);
    imported_[n - 1] = SecureBytes(value);
}

}  // namespace qx::token
