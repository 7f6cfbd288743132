// The maths library: DES, triple DES, RC2, SHA-1, MD5, raw RSA, key generation, random
// bytes and hexadecimal conversions, on OpenSSL 3 libcrypto. The card-side code (the
// virtual token) and the host side call the same routines, so they cannot drift apart.
//
// Conventions shared with the card:
// - Status routines return 0x9000 on success; "Z" routines return 0 on success.
// - Key components are big-endian, exactly bits/8 (modulus) or bits/16 bytes.
// - RSA operands and results are least significant byte first, exactly k bytes.
// - Exponent buffers hold the exponent's big-endian bytes left-aligned, then zero
//   bytes (65537 = 01 00 01 00); 4 bytes are read.
// - CBC (mode 1): input is IV || data; output is the data part only, without the IV.
// - Output lengths of the cipher, MAC and RSA routines are in/out: on entry the capacity
//   of the output buffer, on return the bytes written. A capacity too small for the result
//   is refused; nothing is written.
// - Nothing is written on a refusal. Routines are thread-safe; each thread keeps its own
//   reusable cipher contexts and prepared RSA keys.
// - All OpenSSL objects come from a private library context with the default and legacy
//   providers, so the application's own OpenSSL configuration is left alone.
#pragma once

#include <cstdint>
#include <memory>

#include <qxapp/key_records.h>
#include <qxapp/status.h>

namespace qx {

// Refused input is reported as kMathBadInput (0xE101), an internal libcrypto failure as
// kMathFailure (0xE100); both are declared in status.h. The Z routines use the same two
// values as their non-zero results.

// --- Block ciphers (status routines) -------------------------------------------------
// mode 0 = ECB, 1 = CBC with the first 8 input bytes as IV. in_len must be a non-zero
// multiple of 8 (for CBC: 8 + a multiple of 8, at least 16). The output is in_len bytes
// (ECB) or in_len - 8 bytes (CBC: the IV is not repeated). out may be the same buffer as
// in; the IV is read before anything is written.
uint16_t MathTripleDesEncrypt(const uint8_t* in, uint32_t in_len, const uint8_t* key,
                              uint32_t key_len /*16 or 24*/, int16_t mode, uint8_t* out,
                              uint32_t* out_len);
uint16_t MathTripleDesDecrypt(const uint8_t* in, uint32_t in_len, const uint8_t* key,
                              uint32_t key_len, int16_t mode, uint8_t* out, uint32_t* out_len);
uint16_t MathDesEncrypt(const uint8_t* in, uint32_t in_len, const uint8_t* key,
                        uint32_t key_len /*8*/, int16_t mode, uint8_t* out, uint32_t* out_len);
uint16_t MathDesDecrypt(const uint8_t* in, uint32_t in_len, const uint8_t* key, uint32_t key_len,
                        int16_t mode, uint8_t* out, uint32_t* out_len);
// RC2 (RFC 2268) with an effective key length of 8 x key_len bits; key_len 1..128
// (the library uses 5, 8 and 16).
uint16_t MathRc2Encrypt(const uint8_t* in, uint32_t in_len, const uint8_t* key, uint32_t key_len,
                        int16_t mode, uint8_t* out, uint32_t* out_len);
uint16_t MathRc2Decrypt(const uint8_t* in, uint32_t in_len, const uint8_t* key, uint32_t key_len,
                        int16_t mode, uint8_t* out, uint32_t* out_len);
// AES-128 (FIPS 197), the virtual token's own block cipher: key_len 16, mode 0 (ECB) only,
// in_len a non-zero multiple of 16; the output is in_len bytes.
uint16_t MathAesEncrypt(const uint8_t* in, uint32_t in_len, const uint8_t* key, uint32_t key_len,
                        int16_t mode, uint8_t* out, uint32_t* out_len);
uint16_t MathAesDecrypt(const uint8_t* in, uint32_t in_len, const uint8_t* key, uint32_t key_len,
                        int16_t mode, uint8_t* out, uint32_t* out_len);

// --- MACs (status routines), over input already padded to a multiple of 8 -----------
// in_len must be a non-zero multiple of 8; *out_len at least 8.
// ISO/IEC 9797-1 MAC algorithm 3 (retail MAC), key K1 || K2, zero IV. 8-byte output.
uint16_t MathTripleDesMac(const uint8_t* in, uint32_t in_len, const uint8_t* key,
                          uint32_t key_len /*16*/, uint8_t* out, uint32_t* out_len);
// ISO/IEC 9797-1 MAC algorithm 1 (DES CBC-MAC), zero IV. 8-byte output.
uint16_t MathDesMac(const uint8_t* in, uint32_t in_len, const uint8_t* key,
                    uint32_t key_len /*8*/, uint8_t* out, uint32_t* out_len);

// --- Hexadecimal-text variants (status routines) -------------------------------------
// NUL-terminated hexadecimal text in, lowercase hexadecimal text out (ECB; `zero` must
// be 0). result needs 2 x data bytes + 1 (encryption) or 17 (MAC) characters.
uint16_t MathTripleDesEncryptHex(const char* data, const char* key, int32_t zero, char* result);
uint16_t MathDesEncryptHex(const char* data, const char* key, int32_t zero, char* result);
uint16_t MathTripleDesMacHex(const char* data, const char* key, char* result);
uint16_t MathDesMacHex(const char* data, const char* key, char* result);

// --- Digests (Z routines) ---------------------------------------------------------------
// message may be null when length is 0.
uint32_t MathSha1(uint32_t length, const uint8_t* message, uint8_t* digest /*20*/);
uint32_t MathMd5(uint32_t length, const uint8_t* message, uint8_t* digest /*16*/);

// The same digests over a message that arrives in pieces, for the virtual token, which
// keeps only the running state between its hash commands. The state is wiped when the
// stream finishes, is cleared or is destroyed.
class MathDigestStream {
public:
    enum class Algorithm : uint8_t { kSha1, kMd5 };

    MathDigestStream();
    ~MathDigestStream();
    MathDigestStream(MathDigestStream&&) noexcept;
    MathDigestStream& operator=(MathDigestStream&&) noexcept;

    // Z routines. Start drops any running message. Update before Start is refused.
    uint32_t Start(Algorithm algorithm);
    uint32_t Update(const uint8_t* data, uint32_t length);
    // Writes the 20 / 16-byte digest, sets *length to it and ends the stream.
    uint32_t Finish(uint8_t* digest, uint32_t* length);

    bool running() const;
    Algorithm algorithm() const;
    void Clear();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// --- RSA (Z routines) -------------------------------------------------------------------
// Raw RSA without padding. key->bits must be a multiple of 16 from 512 to 4096 (the
// library uses 512 and 1024), k = bits/8. in_len must equal k; the operand must be below
// the modulus. out_len: in = capacity, out = k.
// Public keys: the exponent must be odd and at least 3.
// Private keys carry no exponent; e and d are recovered from the CRT values (e is the
// inverse of crtValue1 mod p-1, reconciled with crtValue2 mod q-1). A record is refused
// unless modulus = prime1 * prime2, prime1 > prime2, crtValue3 * prime2 = 1 mod prime1
// and the CRT exponents are invertible and agree with each other.
uint32_t MathRsaPublic(uint8_t* out, uint32_t* out_len, const uint8_t* in, uint32_t in_len,
                       const PUBLIC_KEY* key);
uint32_t MathRsaPrivate(uint8_t* out, uint32_t* out_len, const uint8_t* in, uint32_t in_len,
                        const PRIVATE_KEY* key);

struct RsaGenParams {
    uint32_t bits;    // 1024 or 512
    uint32_t option;  // 1; no other value is defined
};
// Generates a key pair with e = 65537 into the records' buffers (modulus bits/8, exponent
// 4 bytes 01 00 01 00, components bits/16, prime1 > prime2); sets bits in both records.
// The records are left untouched unless generation succeeds.
uint32_t MathRsaGenerateKeyPair(PUBLIC_KEY* pub, PRIVATE_KEY* priv, const RsaGenParams* params);

// Writes prime1 x prime2 into key->modulus (bits/8 big-endian bytes), for holders of a
// private key that keep only the primes and CRT values (the virtual token's key files).
// Refused unless bits is supported and the product fills exactly bits/8 bytes; nothing is
// written then.
uint32_t MathRsaModulus(PRIVATE_KEY* key);

// --- Random and conversions ---------------------------------------------------------------
uint16_t MathRandomBytes(uint32_t count, uint8_t* out);   // status routine
// Two hexadecimal digits (either case) per byte; writes strlen(text)/2 bytes. Returns the
// count written, or -1 (and writes nothing) for text that is not hexadecimal or has an odd
// number of digits. Empty text gives 0.
int32_t MathHexToBytes(const char* text, uint8_t* out);
// Value of hexadecimal text of 1 to 8 digits. 0 on success; otherwise *value is untouched.
uint32_t MathHexToInt(const char* text, uint32_t* value);
// Big-endian bytes without leading zero bytes (0 gives one zero byte). out: 4 bytes;
// *length (out only) receives 1..4.
uint32_t MathIntToBytes(uint32_t value, uint8_t* out, uint32_t* length);
// result[i] = operand[i] & mask[i % mask_len] for i < operand_len; result must hold
// operand_len bytes and *result_len (out only) receives operand_len. mask_len 0 is refused.
uint32_t MathBytesAnd(const uint8_t* operand, uint32_t operand_len, const uint8_t* mask,
                      uint32_t mask_len, uint8_t* result, uint32_t* result_len);
// Returns 0: the host routines report failures through their results and keep no error
// state to look up.
uint32_t MathErrorInfo(uint32_t first, uint32_t second);

}  // namespace qx
