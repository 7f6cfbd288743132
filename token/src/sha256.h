// SHA-256 for the image checksums, without libcrypto. The image has to be readable and
// writable at any moment of the process's life, including after libcrypto's own exit
// handler has run: a program that returns from main with a port open still commits its
// APDU count from a static destructor.
#pragma once

#include <array>
#include <cstdint>

#include "common/bytes.h"

namespace qx::token {

inline constexpr size_t kSha256Size = 32;
using Sha256Digest = std::array<uint8_t, kSha256Size>;

class Sha256 {
public:
    Sha256();
    void Update(ByteView data);
    Sha256Digest Final();

    static Sha256Digest Of(ByteView data) {
        Sha256 h;
        h.Update(data);
        return h.Final();
    }

private:
    void Block(const uint8_t* block);

    std::array<uint32_t, 8> state_;
    std::array<uint8_t, 64> buffer_{};
    size_t buffered_ = 0;
    uint64_t length_ = 0;
};

}  // namespace qx::token
