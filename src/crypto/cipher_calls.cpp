#include "crypto/cipher_calls.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <openssl/crypto.h>

#include <qxapp/status.h>

namespace qx::cipher {
namespace {

enum class Direction { kEncrypt, kDecrypt };

// The input of one call; it may hold plaintext, so it is wiped when done.
class CallBlock {
public:
    ~CallBlock() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
    uint8_t* data() { return bytes_.data(); }

private:
    std::array<uint8_t, kCallInput> bytes_{};
};

// Every call is built in a block of its own before the library sees it, so `out` may
// even be the same buffer as `in`.
uint16_t RunCalls(Direction direction, const Routine& routine, ByteView key, ByteView in,
                  uint8_t* out, uint32_t* produced, int16_t mode) {
    *produced = 0;
    const bool cbc = mode == 1;
    uint8_t iv[kIvLength] = {};
    ByteView data = in;
    if (cbc) {
        std::memcpy(iv, in.data(), kIvLength);
        data = in.subspan(kIvLength);
    }
    const size_t unit = cbc ? kCbcCallData : kCallInput;
    CallBlock block;
    size_t done = 0;
    while (done < data.size()) {
        const size_t take = std::min(unit, data.size() - done);
        size_t block_length = 0;
        if (cbc) {
            std::memcpy(block.data(), iv, kIvLength);
            block_length = kIvLength;
        }
        std::memcpy(block.data() + block_length, data.data() + done, take);
        block_length += take;

        uint32_t written = static_cast<uint32_t>(take);
        const uint16_t sw = routine(block.data(), static_cast<uint32_t>(block_length), key.data(),
                                    static_cast<uint32_t>(key.size()), mode, out + done, &written);
        if (sw != kSwSuccess) return sw;
        if (written != take) return kMathFailure;
        // Either way the next IV is the last cipher block: just produced, or just consumed.
        if (cbc && take >= kIvLength) {
            const uint8_t* last = direction == Direction::kEncrypt
                                      ? out + done + take - kIvLength
                                      : block.data() + block_length - kIvLength;
            std::memcpy(iv, last, kIvLength);
        }
        done += take;
    }
    *produced = static_cast<uint32_t>(done);
    return kSwSuccess;
}

bool ModeValid(int16_t mode, size_t in_length) {
    if (mode == 0) return true;
    return mode == 1 && in_length >= 2 * kIvLength;
}

}  // namespace

uint32_t OutputLength(uint32_t in_length, int16_t mode) {
    if (mode == 1) return in_length < kIvLength ? 0 : in_length - kIvLength;
    return in_length;
}

uint16_t EncryptInCalls(const Routine& routine, ByteView key, ByteView in, uint8_t* out,
                        uint32_t* out_length, int16_t mode) {
    if (!routine || !ModeValid(mode, in.size())) return kStRefused;
    // Checked before the first call, so a refused input leaves no partial output behind.
    if (OutputLength(static_cast<uint32_t>(in.size()), mode) % kIvLength != 0) return kStRefused;
    uint32_t produced = 0;
    const uint16_t sw = RunCalls(Direction::kEncrypt, routine, key, in, out, &produced, mode);
    if (sw == kSwSuccess) *out_length = produced;
    return sw;
}

uint16_t DecryptInCalls(const Routine& routine, ByteView key, ByteView in, uint8_t* out,
                        uint32_t* out_length, int16_t mode) {
    *out_length = 0;
    if (!routine || !ModeValid(mode, in.size())) return kStRefused;
    uint32_t produced = 0;
    const uint16_t sw = RunCalls(Direction::kDecrypt, routine, key, in, out, &produced, mode);
    if (sw == kSwSuccess) *out_length = produced;
    return sw;
}

}  // namespace qx::cipher
