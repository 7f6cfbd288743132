// Helpers for the maths tests: hexadecimal literals, deterministic test data and owning
// handles for the OpenSSL objects the tests build as their reference.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

namespace qx::test {

using Bytes = std::vector<uint8_t>;

// Test vectors are written as hexadecimal text; spaces are allowed for readability.
// Deliberately separate from the library's own parser, which is under test.
inline Bytes Hex(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex in test vector");
    };
    Bytes out;
    int high = -1;
    for (char c : text) {
        if (c == ' ') continue;
        if (high < 0) {
            high = digit(c);
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | digit(c)));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd hex in test vector");
    return out;
}

inline std::string ToHex(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 15]);
    }
    return s;
}

// Reproducible pseudo-random bytes, so a failure can be replayed.
inline Bytes Pattern(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(gen());
    return out;
}

template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const { Free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using CipherPtr = std::unique_ptr<EVP_CIPHER, Deleter<EVP_CIPHER_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using LibCtxPtr = std::unique_ptr<OSSL_LIB_CTX, Deleter<OSSL_LIB_CTX_free>>;

inline BnPtr BnFrom(const Bytes& big_endian) {
    return BnPtr(BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), nullptr));
}
inline BnPtr BnWord(unsigned long w) {
    BnPtr bn(BN_new());
    BN_set_word(bn.get(), w);
    return bn;
}
inline Bytes BnBytes(const BIGNUM* bn, size_t len) {
    Bytes out(len);
    if (BN_bn2binpad(bn, out.data(), static_cast<int>(len)) != static_cast<int>(len))
        throw std::runtime_error("number does not fit");
    return out;
}
inline Bytes Reversed(Bytes b) { return Bytes(b.rbegin(), b.rend()); }

// Table rows carry a name; gtest prints that instead of the row's raw bytes. Test files
// bring it into their own namespace with `using test::PrintTo;` so gtest finds it.
template <typename Row>
    requires requires(const Row& row) { row.name; }
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

}  // namespace qx::test
