// ISO/IEC 9797-1 MAC algorithms 1 and 3 over DES, and the hexadecimal-text front ends
// of the DES routines.

#include <cstring>
#include <string_view>

#include <openssl/crypto.h>

#include "platform/maths/cipher_run.h"
#include "platform/maths/maths.h"
#include "common/bytes.h"
#include "common/hex.h"

namespace qx::maths {
namespace {

// CBC-encrypts in (a whole number of blocks, possibly none) and leaves the last cipher
// block in chain, which holds the IV on entry. The cipher text itself is not needed, so
// it goes through a small scratch buffer.
bool CbcChain(CipherRun& run, const uint8_t* in, size_t len, uint8_t chain[kBlock]) {
    uint8_t scratch[32 * kBlock];
    bool ok = true;
    while (ok && len > 0) {
        const size_t n = len < sizeof scratch ? len : sizeof scratch;
        ok = run.Update(in, n, scratch);
        if (ok) std::memcpy(chain, scratch + n - kBlock, kBlock);
        in += n;
        len -= n;
    }
    OPENSSL_cleanse(scratch, sizeof scratch);
    return ok;
}

bool MacArgumentsValid(const uint8_t* in, uint32_t in_len, const uint8_t* key, uint8_t* out,
                       const uint32_t* out_len) {
    return in != nullptr && key != nullptr && out != nullptr && out_len != nullptr &&
           in_len != 0 && in_len % kBlock == 0 && *out_len >= kBlock;
}

}  // namespace
}  // namespace qx::maths

namespace qx {

using maths::CipherId;
using maths::CipherRun;
using maths::kBlock;

uint16_t MathTripleDesMac(const uint8_t* in, uint32_t in_len, const uint8_t* key,
                          uint32_t key_len, uint8_t* out, uint32_t* out_len) {
    if (!maths::MacArgumentsValid(in, in_len, key, out, out_len) || key_len != 16)
        return kMathBadInput;
    // Single DES under K1 over every block but the last; the last block then goes through
    // two-key triple DES (E_K1 D_K2 E_K1) chained from there, which equals finishing
    // the single-DES chain and applying D_K2, E_K1 to its output.
    uint8_t chain[kBlock] = {};
    const size_t head = in_len - kBlock;
    bool ok = true;
    if (head > 0) {
        CipherRun des(CipherId::kDesCbc);
        ok = des.Start(key, kBlock, chain, true) && maths::CbcChain(des, in, head, chain);
    }
    if (ok) {
        CipherRun ede(CipherId::kDesEde2Cbc);
        ok = ede.Start(key, 16, chain, true) && ede.Update(in + head, kBlock, chain);
    }
    if (ok) {
        std::memcpy(out, chain, kBlock);
        *out_len = kBlock;
    }
    OPENSSL_cleanse(chain, sizeof chain);
    return ok ? kSwSuccess : kMathFailure;
}

uint16_t MathDesMac(const uint8_t* in, uint32_t in_len, const uint8_t* key, uint32_t key_len,
                    uint8_t* out, uint32_t* out_len) {
    if (!maths::MacArgumentsValid(in, in_len, key, out, out_len) || key_len != kBlock)
        return kMathBadInput;
    uint8_t chain[kBlock] = {};
    bool ok;
    {
        CipherRun des(CipherId::kDesCbc);
        ok = des.Start(key, kBlock, chain, true) && maths::CbcChain(des, in, in_len, chain);
    }
    if (ok) {
        std::memcpy(out, chain, kBlock);
        *out_len = kBlock;
    }
    OPENSSL_cleanse(chain, sizeof chain);
    return ok ? kSwSuccess : kMathFailure;
}

namespace {

// Decodes hexadecimal text into bytes; false for a null pointer, an odd length or a
// character that is not a hexadecimal digit.
bool DecodeHexText(const char* text, SecureBytes& bytes) {
    if (text == nullptr) return false;
    const std::string_view view(text);
    if (!IsHexText(view)) return false;
    bytes.resize(view.size() / 2);
    DecodeHex(view, bytes.data());
    return true;
}

using ByteRoutine = uint16_t (*)(const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint8_t*,
                                 uint32_t*);

// Shared body of the hexadecimal variants: decode, check the key length, run the byte
// routine, encode. The byte routine does the remaining checks on the data length.
uint16_t HexFrontEnd(const char* data, const char* key, size_t key_len, char* result,
                     ByteRoutine routine) {
    SecureBytes data_bytes;
    SecureBytes key_bytes;
    if (result == nullptr || !DecodeHexText(data, data_bytes) || !DecodeHexText(key, key_bytes) ||
        key_bytes.size() != key_len || data_bytes.size() > UINT32_MAX)
        return kMathBadInput;
    SecureBytes out(data_bytes.size() < kBlock ? kBlock : data_bytes.size());
    uint32_t out_len = static_cast<uint32_t>(out.size());
    const uint16_t status = routine(data_bytes.data(), static_cast<uint32_t>(data_bytes.size()),
                                    key_bytes.data(), static_cast<uint32_t>(key_bytes.size()),
                                    out.data(), &out_len);
    if (status == kSwSuccess) WriteHex({out.data(), out_len}, result, HexCase::kLower);
    return status;
}

uint16_t TripleDesEcbEncrypt(const uint8_t* in, uint32_t in_len, const uint8_t* key,
                             uint32_t key_len, uint8_t* out, uint32_t* out_len) {
    return MathTripleDesEncrypt(in, in_len, key, key_len, 0, out, out_len);
}

uint16_t DesEcbEncrypt(const uint8_t* in, uint32_t in_len, const uint8_t* key, uint32_t key_len,
                       uint8_t* out, uint32_t* out_len) {
    return MathDesEncrypt(in, in_len, key, key_len, 0, out, out_len);
}

}  // namespace

uint16_t MathTripleDesEncryptHex(const char* data, const char* key, int32_t zero, char* result) {
    if (zero != 0) return kMathBadInput;
    return HexFrontEnd(data, key, 16, result, TripleDesEcbEncrypt);
}

uint16_t MathDesEncryptHex(const char* data, const char* key, int32_t zero, char* result) {
    if (zero != 0) return kMathBadInput;
    return HexFrontEnd(data, key, 8, result, DesEcbEncrypt);
}

uint16_t MathTripleDesMacHex(const char* data, const char* key, char* result) {
    return HexFrontEnd(data, key, 16, result, MathTripleDesMac);
}

uint16_t MathDesMacHex(const char* data, const char* key, char* result) {
    return HexFrontEnd(data, key, 8, result, MathDesMac);
}

}  // namespace qx
