// SHA-1 and MD5.

#include <array>

#include "platform/maths/maths.h"
#include "platform/maths/maths_internal.h"

namespace qx::maths {
namespace {

// Hashes on the calling thread's reused EVP_MD_CTX for the digest, which saves the
// context allocation EVP_Digest would make on every call. libcrypto clears its message
// block when it finalises, so what stays behind in the context is the digest itself.
uint32_t Digest(DigestId id, uint32_t length, const uint8_t* message, uint8_t* digest) {
    if (digest == nullptr || (message == nullptr && length != 0)) return kMathBadInput;
    const EVP_MD* md = FetchedDigest(id);
    if (md == nullptr) return kMathFailure;

    thread_local std::array<MdCtxPtr, static_cast<size_t>(DigestId::kCount)> contexts;
    MdCtxPtr& ctx = contexts[static_cast<size_t>(id)];
    if (!ctx) ctx.reset(EVP_MD_CTX_new());
    if (!ctx) return kMathFailure;

    if (EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), message, length) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, nullptr) != 1)
        return kMathFailure;
    return 0;
}

}  // namespace
}  // namespace qx::maths

namespace qx {

uint32_t MathSha1(uint32_t length, const uint8_t* message, uint8_t* digest) {
    return maths::Digest(maths::DigestId::kSha1, length, message, digest);
}

uint32_t MathMd5(uint32_t length, const uint8_t* message, uint8_t* digest) {
    return maths::Digest(maths::DigestId::kMd5, length, message, digest);
}

}  // namespace qx
