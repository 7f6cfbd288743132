// The maths layer's own OpenSSL library context, the algorithms fetched from it, random
// bytes and the hexadecimal helpers shared by the other files.
//
// A private context keeps us independent of the application: its openssl.cnf, the
// providers it loads (a FIPS-only default context would refuse single DES and RC2) and
// anything it does to the default context cannot change what the card routines compute.

#include <array>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "platform/maths/maths.h"
#include "platform/maths/maths_internal.h"

namespace qx::maths {
namespace {

constexpr std::array<const char*, static_cast<size_t>(CipherId::kCount)> kCipherNames = {
    "DES-ECB", "DES-CBC", "DES-EDE-ECB", "DES-EDE-CBC",
    "DES-EDE3-ECB", "DES-EDE3-CBC", "RC2-ECB", "RC2-CBC", "AES-128-ECB",
};
constexpr std::array<const char*, static_cast<size_t>(DigestId::kCount)> kDigestNames = {
    "SHA1", "MD5",
};

class MathsContext {
public:
    MathsContext() {
        // Make sure libcrypto has registered its own exit handler before this object's
        // destructor is registered: exit handlers run in reverse order, so ours then runs
        // while libcrypto is still intact.
        OPENSSL_init_crypto(0, nullptr);
        lib_.reset(OSSL_LIB_CTX_new());
        if (!lib_) return;
        default_provider_.reset(OSSL_PROVIDER_load(lib_.get(), "default"));
        legacy_provider_.reset(OSSL_PROVIDER_load(lib_.get(), "legacy"));
        // Fetching is comparatively slow (name lookup, provider query, locking), so it is
        // done exactly once; the fetched objects are immutable and shared by all threads.
        for (size_t i = 0; i < kCipherNames.size(); ++i)
            ciphers_[i].reset(EVP_CIPHER_fetch(lib_.get(), kCipherNames[i], nullptr));
        for (size_t i = 0; i < kDigestNames.size(); ++i)
            digests_[i].reset(EVP_MD_fetch(lib_.get(), kDigestNames[i], nullptr));
    }
    MathsContext(const MathsContext&) = delete;
    MathsContext& operator=(const MathsContext&) = delete;

    ~MathsContext() {
        // Algorithms before providers before the context that holds them.
        for (auto& c : ciphers_) c.reset();
        for (auto& d : digests_) d.reset();
        legacy_provider_.reset();
        default_provider_.reset();
        lib_.reset();
    }

    OSSL_LIB_CTX* lib() const { return lib_.get(); }
    const EVP_CIPHER* cipher(CipherId id) const { return ciphers_[static_cast<size_t>(id)].get(); }
    const EVP_MD* digest(DigestId id) const { return digests_[static_cast<size_t>(id)].get(); }

private:
    LibCtxPtr lib_;
    ProviderPtr default_provider_;
    ProviderPtr legacy_provider_;
    std::array<CipherPtr, kCipherNames.size()> ciphers_;
    std::array<MdPtr, kDigestNames.size()> digests_;
};

const MathsContext& Context() {
    static const MathsContext context;
    return context;
}

}  // namespace

OSSL_LIB_CTX* LibCtx() { return Context().lib(); }
const EVP_CIPHER* FetchedCipher(CipherId id) { return Context().cipher(id); }
const EVP_MD* FetchedDigest(DigestId id) { return Context().digest(id); }

}  // namespace qx::maths

namespace qx {

uint16_t MathRandomBytes(uint32_t count, uint8_t* out) {
    if (count == 0) return kSwSuccess;
    if (out == nullptr) return kMathBadInput;
    OSSL_LIB_CTX* lib = maths::LibCtx();
    if (lib == nullptr || RAND_bytes_ex(lib, out, count, 0) != 1) return kMathFailure;
    return kSwSuccess;
}

uint32_t MathErrorInfo(uint32_t /*first*/, uint32_t /*second*/) {
    // Nothing to look up: the host routines report every failure through their return
    // value and keep no error state between calls.
    return 0;
}

}  // namespace qx
