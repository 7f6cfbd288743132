/*
 * Builds padded and raw RSA operands and strips decrypted results, all in operand order, with the
 * most significant byte last. PadBlock lays a block out most significant byte first in a scratch
 * array, then writes it reversed. Pad_RsaBlock wraps PadBlock for in-place callers. Every padding
 * path first checks MaxBlockData, which counts 11 bytes of framing and fill plus any digest
 * prefix.
 */
#include "crypto/rsa_padding.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <openssl/crypto.h>

namespace qx {
namespace {

constexpr std::array<uint8_t, 15> kSha1Prefix = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                                 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
constexpr std::array<uint8_t, 18> kMd5Prefix = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                                0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr uint32_t kMinFill = 8;
constexpr uint32_t kMaxBlock = 512;

// Types 3 and 4 carry no prefix, and neither does an unknown type.
ByteView PrefixOf(int16_t type) {
    if (type == rsa::kPadSha1) return kSha1Prefix;
    if (type == rsa::kPadMd5) return kMd5Prefix;
    return {};
}

}  // namespace

namespace rsa {

int16_t SignaturePadding(uint32_t length) {
    if (length == 20) return kPadSha1;
    if (length == 16) return kPadMd5;
    return kPadSignData;
}

uint32_t MaxBlockData(uint32_t k, int16_t type) {
    if (type < kPadSha1 || type > kPadSignData) return 0;
    // For k = 128, type 3 carries 128 - 11 = 117 data bytes and type 1 carries 128 - 26 = 102.
    const uint32_t overhead = 3 + kMinFill + static_cast<uint32_t>(PrefixOf(type).size());
    return k > overhead ? k - overhead : 0;
}

bool PadBlock(ByteView data, uint32_t k, int16_t type, uint8_t* out) {
    if (k > kMaxBlock || MaxBlockData(k, type) == 0 || data.size() > MaxBlockData(k, type)) return false;
    const ByteView prefix = PrefixOf(type);
    // Built most significant byte first, then written out reversed.
    std::array<uint8_t, kMaxBlock> block;
    // Index of the separator: for k = 128 and 117 type-3 data bytes it is 10, leaving fill at
    // 2..9, exactly 8 bytes.
    const size_t fill_end = k - data.size() - prefix.size() - 1;
    block[0] = 0x00;
    block[1] = type == kPadEncrypt ? 0x02 : 0x01;
    std::fill(block.begin() + 2, block.begin() + static_cast<ptrdiff_t>(fill_end),
              type == kPadEncrypt ? 0x80 : 0xFF);
    block[fill_end] = 0x00;
    std::copy(prefix.begin(), prefix.end(), block.begin() + static_cast<ptrdiff_t>(fill_end) + 1);
    std::copy(data.begin(), data.end(), block.begin() + static_cast<ptrdiff_t>(k - data.size()));
    std::reverse_copy(block.begin(), block.begin() + k, out);
    OPENSSL_cleanse(block.data(), k);
    return true;
}

void RawBlock(ByteView data, uint32_t k, uint8_t* out) {
    // Reads exactly k-1 bytes from data whatever its size, so callers pass a full block of data.
    std::reverse_copy(data.begin(), data.begin() + (k - 1), out);
    out[k - 1] = 0x00;
}

bool SameBytes(ByteView a, ByteView b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace rsa

void Pad_RsaBlock(uint8_t* buffer, uint32_t d, uint32_t k, int16_t type) {
    if (!buffer || k > kMaxBlock || d > rsa::MaxBlockData(k, type)) return;
    std::array<uint8_t, kMaxBlock> block;
    // Padding into a separate array and copying only on success leaves buffer unchanged when
    // PadBlock refuses.
    if (rsa::PadBlock({buffer, d}, k, type, block.data())) std::memcpy(buffer, block.data(), k);
    OPENSSL_cleanse(block.data(), k);
}

void Unpad_RsaBlock(uint8_t* buffer, int32_t a, uint32_t* d, int16_t type) {
    if (!d) return;
    *d = 0;
    if (!buffer || a < 3) return;
    // buffer[a-1] is the leading 00, buffer[a-2] the block type; the separator is the first
    // 00 below them.
    uint32_t m = 0;
    // The scan stops at the highest 00 below the type byte; if none is found, m stays 0 and *d
    // ends as 0.
    for (int32_t i = a - 3; i >= 0; --i) {
        if (buffer[i] == 0x00) {
            m = static_cast<uint32_t>(i);
            break;
        }
    }
    const uint32_t skip = static_cast<uint32_t>(PrefixOf(type).size());
    const bool strips = (type == rsa::kPadSha1 || type == rsa::kPadMd5) ? m > skip
                        : (type == rsa::kPadEncrypt || type == rsa::kPadSignData) ? m > 0
                                                                                    : false;
    if (!strips) {
        *d = m;
        return;
    }
    // The data are the lowest m - skip bytes, least significant first.
    const uint32_t length = m - skip;
    // With 117 type-3 data bytes under k = 128, the separator is buffer[117], so buffer[0..117) is
    // reversed and *d is 117.
    std::reverse(buffer, buffer + length);
    *d = length;
}

}  // namespace qx
