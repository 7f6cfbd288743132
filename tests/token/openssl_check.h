// Plain OpenSSL (default library context, EVP only) as the independent other side of the
// card's cryptographic commands: nothing here goes through the maths layer.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "maths/maths_test_util.h"
#include "common/bytes.h"

namespace qx::token::testing::openssl {

using test::BnBytes;
using test::BnCtxPtr;
using test::BnPtr;
using test::CipherCtxPtr;
using test::PkeyCtxPtr;
using test::PkeyPtr;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, test::Deleter<OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, test::Deleter<OSSL_PARAM_free>>;

// Each helper passes its OpenSSL success test through here, so a failing reference call throws
// instead of leaving a test to compare against meaningless output; `what` names the step, such as
// the digest or cipher name or the key parameter.
inline void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("OpenSSL reference failed: ") + what);
}

// Copies the bytes in reverse order, so {01, 02, 03} becomes {03, 02, 01}, for turning a
// big-endian string into a little-endian one and back.
inline Bytes Reversed(ByteView b) { return Bytes(b.rbegin(), b.rend()); }

// "SHA1" or "MD5" of a message.
inline Bytes Digest(const char* name, ByteView message) {
    // Sized for the largest digest OpenSSL can produce, then trimmed to the length EVP_Digest
    // reports: 20 bytes for SHA1, 16 for MD5.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    // The digest is looked up by name on every call, and any failure of EVP_Digest throws with
    // that name.
    Check(EVP_Digest(message.data(), message.size(), out.data(), &n, EVP_get_digestbyname(name), nullptr) == 1,
          name);
    out.resize(n);
    return out;
}

// A block cipher without padding: "AES-128-ECB", "DES-EDE-CBC" (two-key triple DES), ...
inline Bytes Cipher(const char* name, ByteView key, ByteView iv, ByteView data, bool encrypt) {
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // With padding off the output is as long as the input; the 32 spare bytes only give room for
    // what Update and Final write.
    Bytes out(data.size() + 32);
    int n = 0, tail = 0;
    // The chain stops at the first failing step and throws with the cipher name. An empty iv is
    // passed as null for modes that take none. Because padding is turned off, data must be a whole
    // number of blocks or Final fails and Check throws.
    Check(ctx && EVP_CipherInit_ex2(ctx.get(), EVP_get_cipherbyname(name), key.data(),
                                    iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
              EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
              EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) == 1,
          name);
    // n counts the bytes from Update and tail the bytes from Final.
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

// An RSA key made by OpenSSL, with its components in the card's layout (big-endian,
// prime1 > prime2, crtValue3 = prime2^-1 mod prime1) for loading into key files.
struct RsaKey {
    // pkey keeps the full OpenSSL key for checking the card's results, and the byte fields are the
    // components that LoadReferenceKey writes into the key files.
    PkeyPtr pkey;
    Bytes modulus, prime1, prime2, crt1, crt2, crt3;
};

// Fetches one named component of the key, and the returned BnPtr owns it.
inline BnPtr Param(const EVP_PKEY* pkey, const char* name) {
    BIGNUM* bn = nullptr;
    Check(EVP_PKEY_get_bn_param(pkey, name, &bn) == 1, name);
    return BnPtr(bn);
}

inline RsaKey GenerateRsa(unsigned bits) {
    RsaKey key;
    // EVP_RSA_gen uses the public exponent 65537, matching the 01 00 01 00 field LoadReferenceKey
    // writes.
    key.pkey.reset(EVP_RSA_gen(bits));
    Check(key.pkey != nullptr, "RSA key generation");
    BnPtr n = Param(key.pkey.get(), OSSL_PKEY_PARAM_RSA_N), p = Param(key.pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR1),
          q = Param(key.pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR2),
          dp = Param(key.pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1),
          dq = Param(key.pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2),
          qinv = Param(key.pkey.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    // When p is smaller than q, the card's layout needs them swapped, and the CRT exponents swap
    // with them. The coefficient OpenSSL gave is the inverse of the old q modulo the old p, so it
    // is recomputed as the inverse of the new q modulo the new p.
    if (BN_cmp(p.get(), q.get()) < 0) {
        std::swap(p, q);
        std::swap(dp, dq);
        BnCtxPtr ctx(BN_CTX_new());
        Check(BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx.get()) != nullptr, "coefficient");
    }
    // Each value goes to BnBytes with a fixed width. For 1024 bits, k = 128, so the modulus takes
    // 128 bytes and each of the five CRT parts takes 64.
    const size_t k = bits / 8;
    key.modulus = BnBytes(n.get(), k);
    key.prime1 = BnBytes(p.get(), k / 2);
    key.prime2 = BnBytes(q.get(), k / 2);
    key.crt1 = BnBytes(dp.get(), k / 2);
    key.crt2 = BnBytes(dq.get(), k / 2);
    key.crt3 = BnBytes(qinv.get(), k / 2);
    return key;
}

// The public key (e = 65537 when the card's 4-byte field is 01 00 01 00) as OpenSSL sees it.
inline PkeyPtr PublicKey(ByteView modulus, ByteView exponent_field) {
    // Trailing zero bytes of the card's exponent field are dropped, so 01 00 01 00 keeps 3 bytes,
    // read big-endian as 0x010001 = 65537.
    size_t used = exponent_field.size();
    while (used > 0 && exponent_field[used - 1] == 0) --used;
    BnPtr n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
    BnPtr e(BN_bin2bn(exponent_field.data(), static_cast<int>(used), nullptr));
    // Only N and E go into the parameters, so the key built from them is public only.
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    Check(n && e && bld && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) == 1 &&
              OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) == 1,
          "public key parameters");
    ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    Check(params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
              EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) == 1,
          "public key");
    return PkeyPtr(raw);
}

// PKCS #1 v1.5 signature check of a big-endian signature over `digest`.
inline bool VerifyPkcs1(EVP_PKEY* key, const char* md, ByteView digest, ByteView signature) {
    // Because the digest algorithm is set, OpenSSL expects the DigestInfo for that hash around
    // `digest`. A wrong signature returns false, while a failure during set-up throws.
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    Check(ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_get_digestbyname(md)) == 1,
          "verify set-up");
    return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
}

// RSA encryption or decryption, big-endian, with the given padding (RSA_NO_PADDING,
// RSA_PKCS1_PADDING). Decryption failures give an empty result.
inline Bytes Rsa(EVP_PKEY* key, ByteView in, bool encrypt, int padding) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    Check(ctx && (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) == 1,
          "RSA set-up");
    // The buffer is sized to the modulus length, the most an RSA operation with this key yields,
    // and n carries the capacity in and the result length out.
    Bytes out(static_cast<size_t>(EVP_PKEY_get_size(key)));
    size_t n = out.size();
    const int done = encrypt ? EVP_PKEY_encrypt(ctx.get(), out.data(), &n, in.data(), in.size())
                             : EVP_PKEY_decrypt(ctx.get(), out.data(), &n, in.data(), in.size());
    // A failed operation, such as bad padding on decryption, gives an empty result instead of
    // throwing, so tests can expect a rejection.
    if (done != 1) return {};
    out.resize(n);
    return out;
}

}  // namespace qx::token::testing::openssl
