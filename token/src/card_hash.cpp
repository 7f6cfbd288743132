// 80 F0 alg phase [Lc message]: SHA-1 (alg 00) or MD5 (01) over a message sent whole
// (phase 00) or in pieces: first (01), middle (02), last (03). At most 64 message bytes a
// command; first and middle pieces are exactly 64, so the running state only ever holds
// whole blocks between commands. Phases 00 and 03 answer the digest.
#include "card.h"
#include "card_status.h"

namespace qx::token {
namespace {

constexpr size_t kPiece = 64;

enum Phase : uint8_t { kWhole = 0x00, kFirst = 0x01, kMiddle = 0x02, kLast = 0x03 };

}  // namespace

Card::Reply Card::Hash(const Command& c) {
    try {
        return HashStep(c);
    } catch (...) {
        // A message with a refused piece has no right digest: the host starts again.
        crypto_.hash().Clear();
        throw;
    }
}

Card::Reply Card::HashStep(const Command& c) {
    Require(c.p1 <= 0x01 && c.p2 <= kLast, kSwP1P2);
    const auto algorithm =
        c.p1 == 0x00 ? MathDigestStream::Algorithm::kSha1 : MathDigestStream::Algorithm::kMd5;
    MathDigestStream& hash = crypto_.hash();
    const bool continues = c.p2 == kMiddle || c.p2 == kLast;
    if (continues) Require(hash.running() && hash.algorithm() == algorithm, kSwConditions);

    const size_t n = c.data.size();
    const bool answers = c.p2 == kWhole || c.p2 == kLast;
    Require(answers ? n <= kPiece : n == kPiece, kSwLength);
    if (!continues) Require(hash.Start(algorithm) == 0, kSwInternal);
    Require(hash.Update(c.data.data(), static_cast<uint32_t>(n)) == 0, kSwInternal);
    if (!answers) return {};

    SecureBytes digest(20);
    uint32_t length = 0;
    Require(hash.Finish(digest.data(), &length) == 0, kSwInternal);
    digest.resize(length);
    return {std::move(digest)};
}

}  // namespace qx::token
