/// @file key_records.h
/// RSA key records exchanged with CSmart_Key. A record never owns its buffers: whoever
/// builds one allocates the buffers, points the fields at them and releases them.
#pragma once

#include <cstdint>

namespace qx {

/// RSA public key. `modulus` holds bits/8 bytes, big-endian (129 bytes allocated by the
/// library for its own records). `exponent` holds the exponent's big-endian bytes
/// left-aligned and followed by zero bytes: 65537 is 01 00 01 00 (5 bytes allocated).
struct PUBLIC_KEY {
    uint32_t bits;       ///< 1024 or 512; 0 = no key
    uint8_t* modulus;
    uint8_t* exponent;
};

/// RSA private key in CRT form; each component big-endian. prime1 = p, prime2 = q
/// (p > q), crtValue1 = d mod (p-1), crtValue2 = d mod (q-1), crtValue3 = q^-1 mod p.
struct PRIVATE_KEY {
    uint32_t bits;
    uint8_t* modulus;    ///< bits/8 bytes
    uint8_t* prime1;     ///< bits/16 bytes each from here on
    uint8_t* prime2;
    uint8_t* crtValue1;
    uint8_t* crtValue2;
    uint8_t* crtValue3;
};

/// In-memory form of a container's 6-byte key property file.
struct RSA_KEY_PROPERTY {
    int16_t exchangeKeyState;   ///< 0 none, 1 a 1024-bit key, 2 a 512-bit key
    int16_t signKeyState;
    int16_t exchangeCertFlag;   ///< 1 = a certificate is stored for the exchange key
    int16_t signCertFlag;
    uint8_t keyFileCreated[8];  ///< public/private key files of key types 0, 2, 1, 3
};

}  // namespace qx
