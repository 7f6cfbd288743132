// 80 F3 op 00 Lc key(16) data: the card's own block cipher, which on this card is AES-128
// in ECB mode; op 00 encrypts, 01 decrypts. The data are whole 16-byte blocks (none is
// allowed: the answer is then empty), at most 240 bytes with the key in one command.
#include "card.h"
#include "card_status.h"

namespace qx::token {
namespace {

constexpr size_t kCipherKeySize = 16;
constexpr size_t kCipherBlock = 16;

}  // namespace

Card::Reply Card::CardCipher(const Command& c) {
    Require(c.p1 <= 0x01 && c.p2 == 0x00, kSwP1P2);
    const size_t n = c.data.size();
    Require(n >= kCipherKeySize && (n - kCipherKeySize) % kCipherBlock == 0, kSwLength);
    const ByteView key = c.data.first(kCipherKeySize);
    const ByteView input = c.data.subspan(kCipherKeySize);
    if (input.empty()) return {};

    SecureBytes output(input.size());
    auto length = static_cast<uint32_t>(input.size());
    const auto run = c.p1 == 0x00 ? MathAesEncrypt : MathAesDecrypt;
    Require(run(input.data(), static_cast<uint32_t>(input.size()), key.data(), kCipherKeySize, 0,
                output.data(), &length) == kSwSuccess,
            kSwInternal);
    return {std::move(output)};
}

}  // namespace qx::token
