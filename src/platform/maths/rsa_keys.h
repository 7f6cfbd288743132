// RSA key records turned into ready libcrypto operations, with a per-thread cache.
#pragma once

#include <cstdint>

#include <openssl/evp.h>
#include <qxapp/key_records.h>

namespace qx::maths {

// Modulus sizes the records may carry: multiples of 16 bits from 512 to 4096.
bool RsaBitsSupported(uint32_t bits);

// Reads the 4-byte exponent field: the big-endian number formed by the bytes before the
// trailing zero bytes (01 00 01 00 is 65537, 03 00 00 00 is 3). False for 0.
bool ReadPublicExponent(const uint8_t field[4], uint32_t* value);

// A context initialised for raw RSA (no padding) with the record's key: encryption for a
// public key, decryption for a private one. The context belongs to the calling thread's
// cache and stays valid until that thread's next call here. Null if the record is
// malformed or inconsistent.
EVP_PKEY_CTX* PublicKeyOperation(const PUBLIC_KEY& key);
EVP_PKEY_CTX* PrivateKeyOperation(const PRIVATE_KEY& key);

}  // namespace qx::maths
