// Key records with buffers of their own, sized as the library sizes its records (modulus
// 129, exponent 5, components 65 bytes), and filled with a marker byte so that a test sees
// what an operation wrote and what it left alone.
#pragma once

#include <array>
#include <cstdint>

#include <qxapp/key_records.h>

#include "common/bytes.h"

namespace qx::testing {

struct OwnedPublicKey {
    std::array<uint8_t, 129> modulus;
    std::array<uint8_t, 5> exponent;
    PUBLIC_KEY key;

    explicit OwnedPublicKey(uint8_t fill = 0xEE) {
        modulus.fill(fill);
        exponent.fill(fill);
        key = {0, modulus.data(), exponent.data()};
    }
    OwnedPublicKey(const OwnedPublicKey&) = delete;
    OwnedPublicKey& operator=(const OwnedPublicKey&) = delete;

    PUBLIC_KEY* get() { return &key; }
    Bytes Modulus() const { return Bytes(modulus.begin(), modulus.begin() + key.bits / 8); }
    Bytes Exponent(size_t n = 4) const { return Bytes(exponent.begin(), exponent.begin() + n); }
};

struct OwnedPrivateKey {
    std::array<uint8_t, 129> modulus;
    std::array<std::array<uint8_t, 65>, 5> parts;  // prime1, prime2, crtValue1..3
    PRIVATE_KEY key;

    explicit OwnedPrivateKey(uint8_t fill = 0xEE) {
        modulus.fill(fill);
        for (auto& p : parts) p.fill(fill);
        key = {0, modulus.data(), parts[0].data(), parts[1].data(), parts[2].data(), parts[3].data(),
               parts[4].data()};
    }
    OwnedPrivateKey(const OwnedPrivateKey&) = delete;
    OwnedPrivateKey& operator=(const OwnedPrivateKey&) = delete;

    PRIVATE_KEY* get() { return &key; }
    Bytes Modulus() const { return Bytes(modulus.begin(), modulus.begin() + key.bits / 8); }
    // Component i (0 prime1, 1 prime2, 2..4 crtValue1..3), bits/16 bytes.
    Bytes Part(size_t i) const { return Bytes(parts[i].begin(), parts[i].begin() + key.bits / 16); }
};

}  // namespace qx::testing
