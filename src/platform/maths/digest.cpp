// SHA-1 and MD5, in one call or over a message in pieces.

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

// --- Digest streams ------------------------------------------------------------------------

// EVP_MD_CTX_free wipes the running state (message block and chaining values).
struct MathDigestStream::State {
    maths::MdCtxPtr ctx;
    Algorithm algorithm = Algorithm::kSha1;
};

MathDigestStream::MathDigestStream() = default;
MathDigestStream::~MathDigestStream() = default;
MathDigestStream::MathDigestStream(MathDigestStream&&) noexcept = default;
MathDigestStream& MathDigestStream::operator=(MathDigestStream&&) noexcept = default;

uint32_t MathDigestStream::Start(Algorithm algorithm) {
    state_.reset();
    const EVP_MD* md = maths::FetchedDigest(algorithm == Algorithm::kSha1 ? maths::DigestId::kSha1
                                                                          : maths::DigestId::kMd5);
    if (md == nullptr) return kMathFailure;
    auto state = std::make_unique<State>();
    state->ctx.reset(EVP_MD_CTX_new());
    state->algorithm = algorithm;
    if (!state->ctx || EVP_DigestInit_ex2(state->ctx.get(), md, nullptr) != 1) return kMathFailure;
    state_ = std::move(state);
    return 0;
}

uint32_t MathDigestStream::Update(const uint8_t* data, uint32_t length) {
    if (!state_ || (data == nullptr && length != 0)) return kMathBadInput;
    if (EVP_DigestUpdate(state_->ctx.get(), data, length) != 1) {
        state_.reset();
        return kMathFailure;
    }
    return 0;
}

uint32_t MathDigestStream::Finish(uint8_t* digest, uint32_t* length) {
    if (!state_ || digest == nullptr || length == nullptr) return kMathBadInput;
    unsigned int written = 0;
    const bool ok = EVP_DigestFinal_ex(state_->ctx.get(), digest, &written) == 1;
    state_.reset();
    if (!ok) return kMathFailure;
    *length = written;
    return 0;
}

bool MathDigestStream::running() const { return state_ != nullptr; }

MathDigestStream::Algorithm MathDigestStream::algorithm() const {
    return state_ ? state_->algorithm : Algorithm::kSha1;
}

void MathDigestStream::Clear() { state_.reset(); }

}  // namespace qx
