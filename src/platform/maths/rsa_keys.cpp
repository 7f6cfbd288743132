// Turning key records into EVP_PKEYs, and the per-thread cache that makes doing so rare.
//
// Building an EVP_PKEY (decoding, deriving the exponents, provider import, Montgomery
// set-up on first use) costs far more than a 1024-bit public operation, and the library
// works with one or two keys at a time, so each thread keeps the few most recently used
// keys together with their initialised operation contexts.

#include "platform/maths/rsa_keys.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <span>
#include <type_traits>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include "platform/maths/maths_internal.h"
#include "common/bytes.h"

namespace qx::maths {
namespace {

// --- Cache ---------------------------------------------------------------------------------

// A cached key is identified by every byte of its record (and its size); comparing all
// of them means a changed component can never be served by a stale key.
class KeyCache {
public:
    static constexpr size_t kCapacity = 4;

    // secret: the records hold private components, compared in constant time.
    explicit KeyCache(bool secret) : secret_(secret) { entries_.reserve(kCapacity); }

    EVP_PKEY_CTX* Find(uint32_t bits, std::initializer_list<ByteView> parts) {
        for (size_t i = 0; i < entries_.size(); ++i) {
            if (!Matches(entries_[i], bits, parts)) continue;
            // Move to the front: least recently used keys drop off the back.
            std::rotate(entries_.begin(), entries_.begin() + static_cast<ptrdiff_t>(i),
                        entries_.begin() + static_cast<ptrdiff_t>(i) + 1);
            return entries_.front().operation.get();
        }
        return nullptr;
    }

    EVP_PKEY_CTX* Insert(uint32_t bits, std::initializer_list<ByteView> parts,
                         PkeyCtxPtr operation) {
        Entry entry;
        entry.bits = bits;
        for (ByteView part : parts) entry.identity.append(part);
        entry.operation = std::move(operation);
        if (entries_.size() == kCapacity) entries_.pop_back();
        entries_.insert(entries_.begin(), std::move(entry));
        return entries_.front().operation.get();
    }

private:
    struct Entry {
        uint32_t bits = 0;
        SecureBytes identity;    // the record's components, concatenated
        PkeyCtxPtr operation;    // holds the only reference to the key
    };

    bool Matches(const Entry& entry, uint32_t bits, std::initializer_list<ByteView> parts) const {
        if (entry.bits != bits) return false;
        size_t total = 0;
        for (ByteView part : parts) total += part.size();
        if (total != entry.identity.size()) return false;
        size_t offset = 0;
        int differ = 0;
        for (ByteView part : parts) {
            const uint8_t* cached = entry.identity.data() + offset;
            differ |= secret_ ? CRYPTO_memcmp(cached, part.data(), part.size())
                              : std::memcmp(cached, part.data(), part.size());
            offset += part.size();
        }
        return differ == 0;
    }

    bool secret_;
    std::vector<Entry> entries_;
};

// --- Big numbers -----------------------------------------------------------------------------

BnPtr NewBn(bool secret) { return BnPtr(secret ? BN_secure_new() : BN_new()); }

// A big-endian record component as a BIGNUM; secret ones live in secure memory (where
// that is configured) and take constant-time code paths.
BnPtr ComponentBn(const uint8_t* bytes, size_t len, bool secret) {
    BnPtr bn = NewBn(secret);
    if (!bn || BN_bin2bn(bytes, static_cast<int>(len), bn.get()) == nullptr) return nullptr;
    if (secret) BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
    return bn;
}

// e and d of a CRT key, which the private record does not carry.
//
// From e*d = 1 mod lcm(p-1, q-1) follows e*dp = 1 mod (p-1) and e*dq = 1 mod (q-1), so
// e is known modulo p-1 and modulo q-1. Both residues must agree modulo g = gcd(p-1, q-1)
// for any e to exist; the CRT then gives e modulo lcm(p-1, q-1), which is all that
// exponentiation modulo n can tell apart. For every practical key e is smaller than p-1
// and q-1 and both residues simply equal it.
bool DeriveExponents(const BIGNUM* p, const BIGNUM* q, const BIGNUM* dp, const BIGNUM* dq,
                     BN_CTX* bn_ctx, BIGNUM* e, BIGNUM* d) {
    BnPtr p1 = NewBn(true), q1 = NewBn(true), ep = NewBn(true), eq = NewBn(true),
          g = NewBn(true), diff = NewBn(true), rem = NewBn(true), lcm = NewBn(true),
          p1g = NewBn(true), q1g = NewBn(true), t = NewBn(true), step = NewBn(true);
    for (const BnPtr* bn : {&p1, &q1, &ep, &eq, &g, &diff, &rem, &lcm, &p1g, &q1g, &t, &step})
        if (!*bn) return false;

    if (!BN_sub(p1.get(), p, BN_value_one()) || !BN_sub(q1.get(), q, BN_value_one())) return false;
    if (BN_is_zero(dp) || BN_is_zero(dq) || BN_cmp(dp, p1.get()) >= 0 || BN_cmp(dq, q1.get()) >= 0)
        return false;
    // A null result here also means "not invertible": such a key cannot be consistent.
    ERR_set_mark();
    const bool inverted = BN_mod_inverse(ep.get(), dp, p1.get(), bn_ctx) != nullptr &&
                          BN_mod_inverse(eq.get(), dq, q1.get(), bn_ctx) != nullptr;
    ERR_pop_to_mark();
    if (!inverted) return false;

    if (!BN_gcd(g.get(), p1.get(), q1.get(), bn_ctx) ||
        !BN_sub(diff.get(), eq.get(), ep.get()) ||
        !BN_nnmod(rem.get(), diff.get(), g.get(), bn_ctx) || !BN_is_zero(rem.get()))
        return false;
    if (!BN_div(p1g.get(), nullptr, p1.get(), g.get(), bn_ctx) ||
        !BN_div(q1g.get(), nullptr, q1.get(), g.get(), bn_ctx) ||
        !BN_mul(lcm.get(), p1.get(), q1g.get(), bn_ctx))
        return false;

    if (BN_cmp(ep.get(), eq.get()) == 0) {
        if (!BN_copy(e, ep.get())) return false;
    } else {
        // e = ep + (p-1)*t with t = (diff/g) * ((p-1)/g)^-1 mod (q-1)/g.
        if (!BN_div(step.get(), nullptr, diff.get(), g.get(), bn_ctx) ||
            BN_mod_inverse(t.get(), p1g.get(), q1g.get(), bn_ctx) == nullptr ||
            !BN_mod_mul(t.get(), t.get(), step.get(), q1g.get(), bn_ctx) ||
            !BN_mul(step.get(), t.get(), p1.get(), bn_ctx) || !BN_add(e, ep.get(), step.get()))
            return false;
    }
    // e = 1 (dp = dq = 1) would make the "key" the identity map.
    if (BN_is_one(e) || BN_is_zero(e)) return false;
    return BN_mod_inverse(d, e, lcm.get(), bn_ctx) != nullptr;
}

// --- Building keys ---------------------------------------------------------------------------

PkeyCtxPtr OperationFor(const OSSL_PARAM* params, int selection, bool private_op) {
    OSSL_LIB_CTX* lib = LibCtx();
    if (lib == nullptr || params == nullptr) return nullptr;
    PkeyCtxPtr import(EVP_PKEY_CTX_new_from_name(lib, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!import || EVP_PKEY_fromdata_init(import.get()) != 1 ||
        EVP_PKEY_fromdata(import.get(), &raw, selection, const_cast<OSSL_PARAM*>(params)) != 1)
        return nullptr;
    PkeyPtr pkey(raw);
    PkeyCtxPtr operation(EVP_PKEY_CTX_new_from_pkey(lib, pkey.get(), nullptr));
    if (!operation) return nullptr;
    const int init = private_op ? EVP_PKEY_decrypt_init(operation.get())
                                : EVP_PKEY_encrypt_init(operation.get());
    if (init != 1 || EVP_PKEY_CTX_set_rsa_padding(operation.get(), RSA_NO_PADDING) != 1)
        return nullptr;
    return operation;
}

// The modulus must fill its k bytes (RSA_size would otherwise disagree with k) and be
// odd, as every product of two odd primes is.
bool ModulusShapeValid(const uint8_t* modulus, size_t k) {
    return modulus[0] != 0 && (modulus[k - 1] & 1) != 0;
}

PkeyCtxPtr BuildPublic(const PUBLIC_KEY& key) {
    const size_t k = key.bits / 8;
    uint32_t exponent = 0;
    if (!ModulusShapeValid(key.modulus, k) || !ReadPublicExponent(key.exponent, &exponent) ||
        exponent < 3 || exponent % 2 == 0)
        return nullptr;
    BnPtr n = ComponentBn(key.modulus, k, false);
    BnPtr e = NewBn(false);
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!n || !e || !bld || !BN_set_word(e.get(), exponent) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
        return nullptr;
    ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    return OperationFor(params.get(), EVP_PKEY_PUBLIC_KEY, false);
}

PkeyCtxPtr BuildPrivate(const PRIVATE_KEY& key) {
    const size_t k = key.bits / 8;
    const size_t half = k / 2;
    if (!ModulusShapeValid(key.modulus, k)) return nullptr;
    BnCtxPtr bn_ctx(BN_CTX_secure_new());
    BnPtr n = ComponentBn(key.modulus, k, false);
    BnPtr p = ComponentBn(key.prime1, half, true);
    BnPtr q = ComponentBn(key.prime2, half, true);
    BnPtr dp = ComponentBn(key.crtValue1, half, true);
    BnPtr dq = ComponentBn(key.crtValue2, half, true);
    BnPtr qinv = ComponentBn(key.crtValue3, half, true);
    BnPtr e = NewBn(false), d = NewBn(true), check = NewBn(true);
    if (!bn_ctx || !n || !p || !q || !dp || !dq || !qinv || !e || !d || !check) return nullptr;

    // The record must describe one key: n = p*q with p > q > 1, and q*qinv = 1 mod p.
    if (BN_cmp(p.get(), q.get()) <= 0 || BN_is_zero(q.get()) || BN_is_one(q.get()) ||
        !BN_mul(check.get(), p.get(), q.get(), bn_ctx.get()) || BN_cmp(check.get(), n.get()) != 0)
        return nullptr;
    if (BN_is_zero(qinv.get()) || BN_cmp(qinv.get(), p.get()) >= 0 ||
        !BN_mod_mul(check.get(), q.get(), qinv.get(), p.get(), bn_ctx.get()) || !BN_is_one(check.get()))
        return nullptr;
    if (!DeriveExponents(p.get(), q.get(), dp.get(), dq.get(), bn_ctx.get(), e.get(), d.get()))
        return nullptr;

    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()))
        return nullptr;
    // Secret BIGNUMs are pushed into the builder's secure block, which OSSL_PARAM_free
    // wipes.
    ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    return OperationFor(params.get(), EVP_PKEY_KEYPAIR, true);
}

template <typename Record>
EVP_PKEY_CTX* CachedOperation(const Record& key, std::initializer_list<ByteView> parts,
                              PkeyCtxPtr (*build)(const Record&)) {
    thread_local KeyCache cache(std::is_same_v<Record, PRIVATE_KEY>);
    if (EVP_PKEY_CTX* hit = cache.Find(key.bits, parts)) return hit;
    // Refused keys leave nothing on the caller's OpenSSL error queue.
    ERR_set_mark();
    PkeyCtxPtr built = build(key);
    ERR_pop_to_mark();
    if (!built) return nullptr;
    return cache.Insert(key.bits, parts, std::move(built));
}

}  // namespace

bool RsaBitsSupported(uint32_t bits) { return bits >= 512 && bits <= 4096 && bits % 16 == 0; }

bool ReadPublicExponent(const uint8_t field[4], uint32_t* value) {
    size_t used = 4;
    while (used > 0 && field[used - 1] == 0) --used;
    uint32_t v = 0;
    for (size_t i = 0; i < used; ++i) v = v << 8 | field[i];
    if (v == 0) return false;
    *value = v;
    return true;
}

EVP_PKEY_CTX* PublicKeyOperation(const PUBLIC_KEY& key) {
    if (!RsaBitsSupported(key.bits) || key.modulus == nullptr || key.exponent == nullptr)
        return nullptr;
    const size_t k = key.bits / 8;
    return CachedOperation(key, {ByteView(key.modulus, k), ByteView(key.exponent, 4)}, BuildPublic);
}

EVP_PKEY_CTX* PrivateKeyOperation(const PRIVATE_KEY& key) {
    if (!RsaBitsSupported(key.bits) || key.modulus == nullptr || key.prime1 == nullptr ||
        key.prime2 == nullptr || key.crtValue1 == nullptr || key.crtValue2 == nullptr ||
        key.crtValue3 == nullptr)
        return nullptr;
    const size_t k = key.bits / 8;
    const size_t half = k / 2;
    return CachedOperation(key,
                           {ByteView(key.modulus, k), ByteView(key.prime1, half),
                            ByteView(key.prime2, half), ByteView(key.crtValue1, half),
                            ByteView(key.crtValue2, half), ByteView(key.crtValue3, half)},
                           BuildPrivate);
}

}  // namespace qx::maths
