// Shared plumbing of the maths layer: the private library context, the algorithms
// fetched from it once, owning handles for OpenSSL objects and the hexadecimal helpers.
// Nothing here is visible outside src/platform/maths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/provider.h>

namespace qx::maths {

// --- Owning handles ----------------------------------------------------------------------
template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const { Free(p); }
};
using LibCtxPtr = std::unique_ptr<OSSL_LIB_CTX, Deleter<OSSL_LIB_CTX_free>>;
using ProviderPtr = std::unique_ptr<OSSL_PROVIDER, Deleter<OSSL_PROVIDER_unload>>;
using CipherPtr = std::unique_ptr<EVP_CIPHER, Deleter<EVP_CIPHER_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using MdPtr = std::unique_ptr<EVP_MD, Deleter<EVP_MD_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
// Every BIGNUM here may hold key material, so all of them are wiped on release.
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;

// --- Private library context -------------------------------------------------------------
enum class CipherId : uint8_t {
    kDesEcb, kDesCbc,           // legacy provider
    kDesEde2Ecb, kDesEde2Cbc,   // two-key triple DES (K1 K2 K1)
    kDesEde3Ecb, kDesEde3Cbc,
    kRc2Ecb, kRc2Cbc,           // legacy provider
    kAes128Ecb,
    kCount
};
enum class DigestId : uint8_t { kSha1, kMd5, kCount };

// The library context every maths routine works in, with the default and legacy
// providers loaded. Created on first use; thread-safe.
OSSL_LIB_CTX* LibCtx();
// Algorithms fetched once from LibCtx(). Null when the provider lacks the algorithm
// (for example the legacy module is not installed), which callers report as a failure.
const EVP_CIPHER* FetchedCipher(CipherId id);
const EVP_MD* FetchedDigest(DigestId id);

}  // namespace qx::maths
