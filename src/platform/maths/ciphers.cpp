// DES, triple DES and RC2 in ECB and CBC mode, AES-128 in ECB mode, without padding.

#include <array>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include "platform/maths/cipher_run.h"
#include "platform/maths/maths.h"
#include "common/bytes.h"

namespace qx::maths {
namespace {

// Lazily creates one context per cipher id per thread, in a thread_local array indexed by the id,
// so it lives until the thread exits. If EVP_CIPHER_CTX_new fails, the slot stays empty and null
// is returned, which Start refuses. The next call tries again.
EVP_CIPHER_CTX* ThreadContext(CipherId id) {
    thread_local std::array<CipherCtxPtr, static_cast<size_t>(CipherId::kCount)> contexts;
    CipherCtxPtr& slot = contexts[static_cast<size_t>(id)];
    if (!slot) slot.reset(EVP_CIPHER_CTX_new());
    return slot.get();
}

bool IsRc2(CipherId id) { return id == CipherId::kRc2Ecb || id == CipherId::kRc2Cbc; }

}  // namespace

// Only borrows the thread's context for this id and does not key it, so two live runs for one id
// on one thread would share it.
CipherRun::CipherRun(CipherId id) : id_(id), ctx_(ThreadContext(id)) {}

// Resets only a started run, which wipes the key schedule. A run that was never started leaves the
// context as it was.
CipherRun::~CipherRun() {
    if (ctx_ != nullptr && started_) EVP_CIPHER_CTX_reset(ctx_);
}

bool CipherRun::Start(const uint8_t* key, size_t key_len, const uint8_t* iv, bool encrypt) {
    const EVP_CIPHER* cipher = FetchedCipher(id_);
    if (ctx_ == nullptr || cipher == nullptr || started_) return false;
    // This is set before any init, so a failed init is still reset by the destructor and a second
    // Start on the same run returns false.
    started_ = true;
    const int enc = encrypt ? 1 : 0;
    // For ciphers other than RC2, the cipher, key and IV go in one init call, then padding is
    // turned off.
    if (!IsRc2(id_)) {
        return EVP_CipherInit_ex2(ctx_, cipher, key, iv, enc, nullptr) == 1 &&
               EVP_CIPHER_CTX_set_padding(ctx_, 0) == 1;
    }
    // RC2's key schedule depends on the effective key length, which OpenSSL otherwise
    // fixes at 128 bits whatever the key length; both lengths must be in place before the
    // key is given, so the cipher is selected first and keyed afterwards.
    size_t key_bits = 8 * key_len;
    // The effective key length in bits is 8 times the key length in bytes, so a 5-byte key gives
    // 40 bits.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_RC2_KEYBITS, &key_bits),
        OSSL_PARAM_construct_end(),
    };
    // The steps run in order: select the cipher without a key, turn padding off, set the key
    // length in bytes, set the effective bits, and only then give the key and IV. The && chain
    // stops at the first step that fails.
    return EVP_CipherInit_ex2(ctx_, cipher, nullptr, nullptr, enc, nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(ctx_, 0) == 1 &&
           EVP_CIPHER_CTX_set_key_length(ctx_, static_cast<int>(key_len)) == 1 &&
           EVP_CIPHER_CTX_set_params(ctx_, params) == 1 &&
           EVP_CipherInit_ex2(ctx_, nullptr, key, iv, enc, nullptr) == 1;
}

bool CipherRun::Update(const uint8_t* in, size_t len, uint8_t* out) {
    // Lengths must be a multiple of 8 bytes. AES lengths, which are multiples of 16, pass this
    // check as well.
    if (!started_ || len % kBlock != 0) return false;
    // EVP takes int lengths; the callers' 32-bit lengths are split rather than truncated.
    constexpr size_t kChunk = size_t{1} << 30;
    // A length of 0 skips the loop and succeeds. Otherwise each pass handles at most 2^30 bytes,
    // so the int cast never overflows.
    while (len > 0) {
        const size_t n = len < kChunk ? len : kChunk;
        int written = 0;
        // With padding off and whole blocks, EVP holds nothing back, so a written count other than
        // n counts as failure.
        if (EVP_CipherUpdate(ctx_, out, &written, in, static_cast<int>(n)) != 1 ||
            static_cast<size_t>(written) != n)
            return false;
        in += n;
        out += n;
        len -= n;
    }
    return true;
}

namespace {

enum class Family { kTripleDes, kDes, kRc2, kAes };

// AES works on 16-byte blocks, and every other family on 8-byte blocks.
size_t BlockSize(Family family) { return family == Family::kAes ? kAesBlock : kBlock; }

// Picks the cipher for a key length and mode; false for a combination we refuse.
bool SelectCipher(Family family, uint32_t key_len, int16_t mode, CipherId* id) {
    // Mode 0 is ECB and mode 1 is CBC. Any other value is refused.
    if (mode != 0 && mode != 1) return false;
    const bool cbc = mode == 1;
    switch (family) {
        case Family::kTripleDes:
            // A 16-byte key selects two-key EDE, a 24-byte key three-key EDE, and any other length
            // is refused.
            if (key_len == 16) *id = cbc ? CipherId::kDesEde2Cbc : CipherId::kDesEde2Ecb;
            else if (key_len == 24) *id = cbc ? CipherId::kDesEde3Cbc : CipherId::kDesEde3Ecb;
            else return false;
            return true;
        case Family::kDes:
            if (key_len != 8) return false;
            *id = cbc ? CipherId::kDesCbc : CipherId::kDesEcb;
            return true;
        case Family::kRc2:
            // The RC2 key may be 1 to 128 bytes, which becomes 8 to 1024 effective bits in Start.
            if (key_len < 1 || key_len > 128) return false;
            *id = cbc ? CipherId::kRc2Cbc : CipherId::kRc2Ecb;
            return true;
        case Family::kAes:
            // AES is accepted only with a 16-byte key in ECB mode.
            if (key_len != 16 || cbc) return false;
            *id = CipherId::kAes128Ecb;
            return true;
    }
    return false;
}

// Checks whether two half-open ranges intersect. For example, a=100 with length 8 and b=104 with
// length 8 give 100<112 and 104<108, so true. A zero length never overlaps.
bool Overlap(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len) {
    const auto pa = reinterpret_cast<uintptr_t>(a);
    const auto pb = reinterpret_cast<uintptr_t>(b);
    return pa < pb + b_len && pb < pa + a_len;
}

uint16_t BlockCipher(Family family, bool encrypt, const uint8_t* in, uint32_t in_len,
                     const uint8_t* key, uint32_t key_len, int16_t mode, uint8_t* out,
                     uint32_t* out_len) {
    CipherId id{};
    if (in == nullptr || key == nullptr || out == nullptr || out_len == nullptr ||
        !SelectCipher(family, key_len, mode, &id))
        return kMathBadInput;
    const size_t block = BlockSize(family);
    const bool cbc = mode == 1;
    // In CBC the first block of the input is the IV, and at least one data block must follow it. A
    // triple DES CBC input of 24 bytes gives 16 data bytes, while 8 bytes is refused.
    const size_t header = cbc ? block : 0;  // the IV travels in front of the data
    if (in_len % block != 0 || in_len < header + block) return kMathBadInput;
    const size_t data_len = in_len - header;
    // On entry *out_len is the room in out. On success it becomes the data length.
    if (*out_len < data_len) return kMathBadInput;

    // The IV stays all zero for ECB, where Start ignores it. An 8-byte IV is enough because AES is
    // never run in CBC mode.
    uint8_t iv[kBlock] = {};
    if (cbc) std::memcpy(iv, in, kBlock);
    const uint8_t* data = in + header;

    // EVP works in place only when the buffers coincide exactly; a caller decrypting
    // IV || data onto itself (out == in) would otherwise hit a refusal deep in libcrypto.
    const bool exact_alias = out == data;
    SecureBytes staging;
    uint8_t* target = out;
    // When the buffers overlap partly, the output goes to a wiped staging buffer instead. This is
    // the case for a CBC call with out == in, where data starts 8 bytes after out.
    if (!exact_alias && Overlap(out, data_len, data, data_len)) {
        staging.resize(data_len);
        target = staging.data();
    }

    bool ok;
    {
        // The inner scope ends the run before the IV is cleansed, so the context's key schedule is
        // already reset when the call returns.
        CipherRun run(id);
        ok = run.Start(key, key_len, iv, encrypt) && run.Update(data, data_len, target);
    }
    OPENSSL_cleanse(iv, sizeof iv);
    if (!ok) return kMathFailure;
    // Output is copied back from the staging buffer only when staging was used.
    if (target != out) std::memcpy(out, target, data_len);
    *out_len = static_cast<uint32_t>(data_len);
    return kSwSuccess;
}

}  // namespace
}  // namespace qx::maths

namespace qx {

using maths::Family;

// Each entry point fixes the family and the direction. All return kMathBadInput for bad arguments
// or a refused key and mode, kMathFailure for an OpenSSL error, and kSwSuccess otherwise.
uint16_t MathTripleDesEncrypt(const uint8_t* in, uint32_t in_len, const uint8_t* key,
                              uint32_t key_len, int16_t mode, uint8_t* out, uint32_t* out_len) {
    return maths::BlockCipher(Family::kTripleDes, true, in, in_len, key, key_len, mode, out, out_len);
}

uint16_t MathTripleDesDecrypt(const uint8_t* in, uint32_t in_len, const uint8_t* key,
                              uint32_t key_len, int16_t mode, uint8_t* out, uint32_t* out_len) {
    return maths::BlockCipher(Family::kTripleDes, false, in, in_len, key, key_len, mode, out, out_len);
}

uint16_t MathDesEncrypt(const uint8_t* in, uint32_t in_len, const uint8_t* key, uint32_t key_len,
                        int16_t mode, uint8_t* out, uint32_t* out_len) {
    return maths::BlockCipher(Family::kDes, true, in, in_len, key, key_len, mode, out, out_len);
}

uint16_t MathDesDecrypt(const uint8_t* in, uint32_t in_len, const uint8_t* key, uint32_t key_len,
                        int16_t mode, uint8_t* out, uint32_t* out_len) {
    return maths::BlockCipher(Family::kDes, false, in, in_len, key, key_len, mode, out, out_len);
}

// The RC2 key length also sets the effective key bits, as 8 times key_len.
uint16_t MathRc2Encrypt(const uint8_t* in, uint32_t in_len, const uint8_t* key, uint32_t key_len,
                        int16_t mode, uint8_t* out, uint32_t* out_len) {
    return maths::BlockCipher(Family::kRc2, true, in, in_len, key, key_len, mode, out, out_len);
}

uint16_t MathRc2Decrypt(const uint8_t* in, uint32_t in_len, const uint8_t* key, uint32_t key_len,
                        int16_t mode, uint8_t* out, uint32_t* out_len) {
    return maths::BlockCipher(Family::kRc2, false, in, in_len, key, key_len, mode, out, out_len);
}

// Only mode 0 with a 16-byte key is accepted, and in_len must be a multiple of 16.
uint16_t MathAesEncrypt(const uint8_t* in, uint32_t in_len, const uint8_t* key, uint32_t key_len,
                        int16_t mode, uint8_t* out, uint32_t* out_len) {
    return maths::BlockCipher(Family::kAes, true, in, in_len, key, key_len, mode, out, out_len);
}

uint16_t MathAesDecrypt(const uint8_t* in, uint32_t in_len, const uint8_t* key, uint32_t key_len,
                        int16_t mode, uint8_t* out, uint32_t* out_len) {
    return maths::BlockCipher(Family::kAes, false, in, in_len, key, key_len, mode, out, out_len);
}

}  // namespace qx
