// Reference results straight from OpenSSL's low-level DES and RC2 primitives, so the
// crypto tests compare against code that shares nothing with the maths layer.
#pragma once

#include <openssl/des.h>
#include <openssl/rc2.h>

#include <cstring>
#include <stdexcept>

#include "common/bytes.h"

// The low-level primitives are deprecated in OpenSSL 3, which is exactly why they make an
// independent reference here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace qx::testing::reference {

// Key schedule from 8 key bytes.
inline void Schedule(const uint8_t* p, DES_key_schedule* ks) {
    DES_cblock k;
    std::memcpy(k, p, 8);
    DES_set_key_unchecked(&k, ks);
}

enum class Algo { kDes, kTripleDes, kRc2 };

// ECB when iv is empty, otherwise CBC with that IV. Whole blocks only.
inline Bytes Cipher(Algo algo, ByteView key, ByteView iv, ByteView data, bool encrypt) {
    if (data.size() % 8 != 0) throw std::invalid_argument("whole blocks only");
    Bytes out(data.size());
    const int enc = encrypt ? DES_ENCRYPT : DES_DECRYPT;
    uint8_t ivec[8] = {};
    if (!iv.empty()) std::memcpy(ivec, iv.data(), 8);
    if (algo == Algo::kRc2) {
        RC2_KEY k;
        RC2_set_key(&k, static_cast<int>(key.size()), key.data(), static_cast<int>(key.size() * 8));
        if (iv.empty()) {
            for (size_t i = 0; i < data.size(); i += 8) RC2_ecb_encrypt(data.data() + i, out.data() + i, &k, enc);
        } else {
            RC2_cbc_encrypt(data.data(), out.data(), static_cast<long>(data.size()), &k, ivec, enc);
        }
        return out;
    }
    DES_key_schedule k1, k2, k3;
    Schedule(key.data(), &k1);
    if (algo == Algo::kTripleDes) {
        Schedule(key.data() + 8, &k2);
        Schedule(key.size() == 24 ? key.data() + 16 : key.data(), &k3);  // two-key: K1 K2 K1
    }
    if (!iv.empty()) {
        DES_cblock v;
        std::memcpy(v, ivec, 8);
        const long n = static_cast<long>(data.size());
        if (algo == Algo::kDes) DES_ncbc_encrypt(data.data(), out.data(), n, &k1, &v, enc);
        else DES_ede3_cbc_encrypt(data.data(), out.data(), n, &k1, &k2, &k3, &v, enc);
        return out;
    }
    for (size_t i = 0; i < data.size(); i += 8) {
        DES_cblock in, o;
        std::memcpy(in, data.data() + i, 8);
        if (algo == Algo::kDes) DES_ecb_encrypt(&in, &o, &k1, enc);
        else DES_ecb3_encrypt(&in, &o, &k1, &k2, &k3, enc);
        std::memcpy(out.data() + i, o, 8);
    }
    return out;
}

// ISO/IEC 9797-1 MAC algorithm 3 (16-byte key) or 1 (8-byte key), zero IV, over input
// already padded to whole blocks.
inline Bytes Mac(ByteView key, ByteView data) {
    DES_key_schedule k1, k2;
    Schedule(key.data(), &k1);
    if (key.size() == 16) Schedule(key.data() + 8, &k2);
    DES_cblock h = {};
    for (size_t i = 0; i < data.size(); i += 8) {
        for (int j = 0; j < 8; ++j) h[j] ^= data[i + j];
        DES_ecb_encrypt(&h, &h, &k1, DES_ENCRYPT);
    }
    if (key.size() == 16) {
        DES_ecb_encrypt(&h, &h, &k2, DES_DECRYPT);
        DES_ecb_encrypt(&h, &h, &k1, DES_ENCRYPT);
    }
    return Bytes(h, h + 8);
}

}  // namespace qx::testing::reference

#pragma GCC diagnostic pop
