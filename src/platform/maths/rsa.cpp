// Raw RSA on key records, and key pair generation into records.

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>
#include <utility>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include "platform/maths/maths.h"
#include "platform/maths/maths_internal.h"
#include "platform/maths/rsa_keys.h"
#include "common/bytes.h"

namespace qx::maths {
namespace {

// Largest modulus in bytes (4096 bits, the top of what RsaBitsSupported accepts). It sizes the
// stack buffers in RawRsa and MathRsaModulus, so every k derived from supported bits fits in them.
constexpr size_t kMaxModulusBytes = 4096 / 8;

// The card keeps numbers least significant byte first, libcrypto most significant first.
void Reverse(const uint8_t* from, size_t n, uint8_t* to) { std::reverse_copy(from, from + n, to); }

// These overloads let RawRsa pick the public or private context from the record type alone. The
// returned context belongs to the calling thread's key cache, so it is used but never freed here.
EVP_PKEY_CTX* KeyOperation(const PUBLIC_KEY& key) { return PublicKeyOperation(key); }
EVP_PKEY_CTX* KeyOperation(const PRIVATE_KEY& key) { return PrivateKeyOperation(key); }

// Shared body of the public and private operation. The operand is checked against the
// modulus here, before libcrypto sees it, so a refusal never depends on how libcrypto
// reports it.
template <typename Record>
uint32_t RawRsa(const Record* key, uint8_t* out, uint32_t* out_len,
                const uint8_t* in, uint32_t in_len) {
    // Every pointer and the bit size are checked before anything is derived from key->bits.
    if (key == nullptr || out == nullptr || out_len == nullptr || in == nullptr ||
        key->modulus == nullptr || !RsaBitsSupported(key->bits))
        return kMathBadInput;
    // k is the modulus length in bytes: 1024 bits gives 128.
    const size_t k = key->bits / 8;
    // The input must be exactly k bytes. *out_len is read as the output capacity and is written
    // only on success.
    if (in_len != k || *out_len < k) return kMathBadInput;

    std::array<uint8_t, kMaxModulusBytes> operand;
    std::array<uint8_t, kMaxModulusBytes> result;
    // The caller's operand is least significant byte first. It is reversed into big-endian, the
    // order the record's modulus and libcrypto use.
    Reverse(in, k, operand.data());
    // This default also covers a null context, meaning a malformed or inconsistent record, so that
    // case returns kMathBadInput too.
    uint32_t status = kMathBadInput;
    // Equal-length big-endian byte strings compare like the numbers they encode, so a negative
    // memcmp means operand < n. For example, 00 FF against 01 00 is below, while an operand equal
    // to n is refused.
    if (std::memcmp(operand.data(), key->modulus, k) < 0) {
        // The contexts are set to RSA_NO_PADDING, so decrypt is the bare private exponentiation
        // and encrypt the bare public one.
        constexpr bool private_op = std::is_same_v<Record, PRIVATE_KEY>;
        EVP_PKEY_CTX* ctx = KeyOperation(*key);
        if (ctx != nullptr) {
            // A failure pops only the errors raised after this mark, and success removes just the
            // mark, so the caller's error queue is left as it was.
            ERR_set_mark();
            // result_len carries the buffer capacity in and the produced length out.
            size_t result_len = result.size();
            const int done = private_op
                                 ? EVP_PKEY_decrypt(ctx, result.data(), &result_len, operand.data(), k)
                                 : EVP_PKEY_encrypt(ctx, result.data(), &result_len, operand.data(), k);
            // A raw result must fill the k modulus bytes; any other length counts as failure.
            if (done == 1 && result_len == k) {
                ERR_clear_last_mark();
                Reverse(result.data(), k, out);
                *out_len = static_cast<uint32_t>(k);
                status = 0;
            } else {
                ERR_pop_to_mark();
                status = kMathFailure;
            }
        }
    }
    // Either buffer may hold a plaintext the caller wants kept secret.
    OPENSSL_cleanse(operand.data(), k);
    // Both buffers are wiped on every path, including refusals, and only the first k bytes were
    // ever used.
    OPENSSL_cleanse(result.data(), k);
    return status;
}

// --- Key generation ------------------------------------------------------------------------

BnPtr GetBn(const EVP_PKEY* pkey, const char* name) {
    // EVP_PKEY_get_bn_param allocates a fresh BIGNUM when *bn is null, so the BnPtr owns and frees
    // it. The result is null if the key lacks the parameter.
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) return nullptr;
    return BnPtr(bn);
}

// Components of a generated key, in record layout, held until all of them are known to be
// good so that a failure leaves the caller's records untouched.
struct GeneratedKey {
    // Each field is big-endian: the modulus takes k bytes and the others k/2 bytes each.
    SecureBytes modulus, prime1, prime2, crt1, crt2, crt3;
};

// BN_bn2binpad left-pads with zeros and fails if the number needs more than len bytes. A false
// result therefore means the component overflows its record field.
bool Fill(const BIGNUM* bn, size_t len, SecureBytes& to) {
    to.resize(len);
    return BN_bn2binpad(bn, to.data(), static_cast<int>(len)) == static_cast<int>(len);
}

// The public exponent is fixed at RSA_F4 (65537), the value that MathRsaGenerateKeyPair writes
// into the exponent field.
bool Generate(uint32_t bits, GeneratedKey& key) {
    OSSL_LIB_CTX* lib = LibCtx();
    if (lib == nullptr) return false;
    PkeyCtxPtr gen(EVP_PKEY_CTX_new_from_name(lib, "RSA", nullptr));
    BnPtr e(BN_new());
    EVP_PKEY* raw = nullptr;
    if (!gen || !e || !BN_set_word(e.get(), RSA_F4) || EVP_PKEY_keygen_init(gen.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(gen.get(), static_cast<int>(bits)) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(gen.get(), e.get()) != 1 ||
        EVP_PKEY_generate(gen.get(), &raw) != 1)
        return false;
    // The key is owned from here on, so every early return below frees it.
    PkeyPtr pkey(raw);

    BnPtr n = GetBn(pkey.get(), OSSL_PKEY_PARAM_RSA_N);
    BnPtr p = GetBn(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
    BnPtr q = GetBn(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
    BnPtr dp = GetBn(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1);
    BnPtr dq = GetBn(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2);
    BnPtr qinv = GetBn(pkey.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    if (!n || !p || !q || !dp || !dq || !qinv) return false;

    // The records require p > q; libcrypto does not promise an order. Swapping the primes
    // swaps their exponents and changes the coefficient to the new q's inverse mod the new p.
    if (BN_cmp(p.get(), q.get()) < 0) {
        // Swapping the smart pointers exchanges ownership without copying any numbers.
        std::swap(p, q);
        std::swap(dp, dq);
        BnCtxPtr bn_ctx(BN_CTX_secure_new());
        // BN_mod_inverse overwrites qinv in place with q^-1 mod p for the swapped primes.
        if (!bn_ctx || BN_mod_inverse(qinv.get(), q.get(), p.get(), bn_ctx.get()) == nullptr)
            return false;
    }

    // For 512 bits, k is 64, and each prime and CRT field is 32 bytes.
    const size_t k = bits / 8;
    return Fill(n.get(), k, key.modulus) && Fill(p.get(), k / 2, key.prime1) &&
           Fill(q.get(), k / 2, key.prime2) && Fill(dp.get(), k / 2, key.crt1) &&
           Fill(dq.get(), k / 2, key.crt2) && Fill(qinv.get(), k / 2, key.crt3);
}

// n = p*q into k big-endian bytes; false unless the product fills exactly k bytes.
bool Product(const PRIVATE_KEY& key, size_t k, uint8_t* out) {
    // Both primes are read big-endian from their k/2-byte record fields into secure BIGNUMs.
    const size_t half = k / 2;
    BnCtxPtr bn_ctx(BN_CTX_secure_new());
    BnPtr p(BN_secure_new()), q(BN_secure_new()), n(BN_new());
    if (!bn_ctx || !p || !q || !n || BN_bin2bn(key.prime1, static_cast<int>(half), p.get()) == nullptr ||
        BN_bin2bn(key.prime2, static_cast<int>(half), q.get()) == nullptr ||
        !BN_mul(n.get(), p.get(), q.get(), bn_ctx.get()) ||
        static_cast<size_t>(BN_num_bytes(n.get())) != k)
        return false;
    // The BN_num_bytes check above guarantees this pad is an exact fit, with no leading zeros.
    return BN_bn2binpad(n.get(), out, static_cast<int>(k)) == static_cast<int>(k);
}

}  // namespace
}  // namespace qx::maths

namespace qx {

// The operand and result are least significant byte first, while the key record's modulus is
// big-endian.
uint32_t MathRsaPublic(uint8_t* out, uint32_t* out_len, const uint8_t* in, uint32_t in_len,
                       const PUBLIC_KEY* key) {
    return maths::RawRsa(key, out, out_len, in, in_len);
}

uint32_t MathRsaPrivate(uint8_t* out, uint32_t* out_len, const uint8_t* in, uint32_t in_len,
                        const PRIVATE_KEY* key) {
    return maths::RawRsa(key, out, out_len, in, in_len);
}

// Only option 1 with 512 or 1024 bits is accepted, and all output fields must be present before
// anything is generated.
uint32_t MathRsaGenerateKeyPair(PUBLIC_KEY* pub, PRIVATE_KEY* priv, const RsaGenParams* params) {
    if (pub == nullptr || priv == nullptr || params == nullptr || params->option != 1 ||
        (params->bits != 512 && params->bits != 1024))
        return kMathBadInput;
    if (pub->modulus == nullptr || pub->exponent == nullptr || priv->modulus == nullptr ||
        priv->prime1 == nullptr || priv->prime2 == nullptr || priv->crtValue1 == nullptr ||
        priv->crtValue2 == nullptr || priv->crtValue3 == nullptr)
        return kMathBadInput;

    maths::GeneratedKey key;
    ERR_set_mark();
    // On failure no record byte has been written, because every component waits in key until Fill
    // succeeded for all of them.
    const bool ok = maths::Generate(params->bits, key);
    // The pop runs on success as well as failure, discarding any errors left by generation.
    ERR_pop_to_mark();
    if (!ok) return kMathFailure;

    const size_t k = params->bits / 8;
    std::memcpy(pub->modulus, key.modulus.data(), k);
    // ReadPublicExponent drops the trailing zero byte and reads 01 00 01 as 0x010001, which is
    // 65537.
    static constexpr uint8_t kExponentField[4] = {0x01, 0x00, 0x01, 0x00};  // 65537
    std::memcpy(pub->exponent, kExponentField, sizeof kExponentField);
    pub->bits = params->bits;
    std::memcpy(priv->modulus, key.modulus.data(), k);
    std::memcpy(priv->prime1, key.prime1.data(), k / 2);
    std::memcpy(priv->prime2, key.prime2.data(), k / 2);
    std::memcpy(priv->crtValue1, key.crt1.data(), k / 2);
    std::memcpy(priv->crtValue2, key.crt2.data(), k / 2);
    std::memcpy(priv->crtValue3, key.crt3.data(), k / 2);
    priv->bits = params->bits;
    return 0;
}

// Recomputes the record's modulus from its two primes. Any failure, including a product shorter
// than k bytes, returns kMathBadInput and leaves key->modulus unchanged.
uint32_t MathRsaModulus(PRIVATE_KEY* key) {
    if (key == nullptr || key->modulus == nullptr || key->prime1 == nullptr ||
        key->prime2 == nullptr || !maths::RsaBitsSupported(key->bits))
        return kMathBadInput;
    const size_t k = key->bits / 8;
    std::array<uint8_t, maths::kMaxModulusBytes> modulus;
    ERR_set_mark();
    const bool ok = maths::Product(*key, k, modulus.data());
    ERR_pop_to_mark();
    if (!ok) return kMathBadInput;
    std::memcpy(key->modulus, modulus.data(), k);
    return 0;
}

}  // namespace qx
