// One keyed pass of a block cipher on the calling thread's reusable EVP_CIPHER_CTX.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/maths/maths_internal.h"

namespace qx::maths {

inline constexpr size_t kBlock = 8;  // DES, triple DES and RC2 all have 64-bit blocks
inline constexpr size_t kAesBlock = 16;

// Each thread keeps one EVP_CIPHER_CTX per cipher, so a call costs no allocation of the
// context itself. Padding is always off: callers pass whole blocks only.
//
//   CipherRun run(CipherId::kDesEde2Cbc);
//   if (!run.Start(key, 16, iv, /*encrypt=*/true) || !run.Update(in, n, out)) fail;
//
// The destructor resets the context, which wipes the key schedule; a key therefore never
// outlives the call that used it. Two CipherRun objects for the same cipher must not be
// alive at once on one thread.
class CipherRun {
public:
    explicit CipherRun(CipherId id);
    ~CipherRun();
    CipherRun(const CipherRun&) = delete;
    CipherRun& operator=(const CipherRun&) = delete;

    // Keys the context; iv is ignored by ECB ciphers. For RC2 the effective key length is
    // set to 8 x key_len bits. False if the cipher is unavailable or refuses the key.
    bool Start(const uint8_t* key, size_t key_len, const uint8_t* iv, bool encrypt);
    // Processes len bytes (whole blocks of the cipher) into exactly len bytes of out; may be
    // called repeatedly, chaining CBC across calls. in and out may be equal but must not
    // otherwise overlap.
    bool Update(const uint8_t* in, size_t len, uint8_t* out);

private:
    CipherId id_;
    EVP_CIPHER_CTX* ctx_;
    bool started_ = false;
};

}  // namespace qx::maths
