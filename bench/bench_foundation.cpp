// Foundation benchmarks.
//
// Maths layer: every routine runs next to the same operation written directly against
// libcrypto the way a careful caller would (algorithms fetched once, contexts reused,
// init + update + final per operation, RSA on a prepared EVP_PKEY_CTX). The pairs share a
// name and differ in the suffix, /qx or /libcrypto, so their ratio reads off directly:
//
//   bench_foundation --benchmark_min_time=0.2 --benchmark_filter=TripleDes

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <qxapp/reader.h>
#include <qxapp/smart_key.h>

#include "platform/maths/maths.h"
#include "session/key_access.h"
#include "session/trace.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Byte i is seed + 31·i, wrapping modulo 256: with seed 1, byte 2 is 63 and byte 9 is 280 − 256 =
// 24. The same seed gives the qx side and the libcrypto side identical input.
Bytes Filled(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 31 * i);
    return b;
}

// =========================================================================================
// Maths layer
// =========================================================================================

// The libcrypto side: its own library context with the same providers as the maths layer.
class Libcrypto {
public:
    // A function-local static, built on first use and kept for the whole run. Every libcrypto-side
    // benchmark shares its library context and its cache of fetched algorithms, so no fetch cost
    // falls inside a timed loop after the first one.
    static Libcrypto& Get() {
        static Libcrypto instance;
        return instance;
    }
    OSSL_LIB_CTX* lib() const { return lib_; }
    // A linear cache keyed by strcmp on the name. Only the pointer to the name is stored, so names
    // must outlive the cache; string literals do. A null fetch result is cached too and handed
    // back on later calls without a new fetch.
    const EVP_CIPHER* cipher(const char* name) {
        for (auto& [n, c] : ciphers_)
            if (std::strcmp(n, name) == 0) return c;
        EVP_CIPHER* c = EVP_CIPHER_fetch(lib_, name, nullptr);
        ciphers_.emplace_back(name, c);
        return c;
    }
    // The same name-keyed cache as cipher, holding digests.
    const EVP_MD* digest(const char* name) {
        for (auto& [n, d] : digests_)
            if (std::strcmp(n, name) == 0) return d;
        EVP_MD* d = EVP_MD_fetch(lib_, name, nullptr);
        digests_.emplace_back(name, d);
        return d;
    }

private:
    // The legacy provider is loaded beside the default one because OpenSSL 3 keeps single DES and
    // RC2 there.
    Libcrypto() : lib_(OSSL_LIB_CTX_new()) {
        OSSL_PROVIDER_load(lib_, "default");
        OSSL_PROVIDER_load(lib_, "legacy");
    }
    OSSL_LIB_CTX* lib_;
    std::vector<std::pair<const char*, EVP_CIPHER*>> ciphers_;
    std::vector<std::pair<const char*, EVP_MD*>> digests_;
};

// A reused cipher context keyed afresh for every operation, as a caller holding one
// context per thread would do it.
class DirectCipher {
public:
    // The cipher is fetched through the shared cache and one context is allocated per object. Each
    // Run re-keys that context rather than creating a new one.
    explicit DirectCipher(const char* name)
        : cipher_(Libcrypto::Get().cipher(name)), ctx_(EVP_CIPHER_CTX_new()) {}
    ~DirectCipher() { EVP_CIPHER_CTX_free(ctx_); }

    // rc2_bits: effective key length to set for RC2, 0 for the other ciphers.
    bool Run(const uint8_t* key, int key_len, const uint8_t* iv, const uint8_t* in, int len,
             uint8_t* out, size_t rc2_bits = 0) {
        int n = 0, tail = 0;
        // RC2 needs its key length and effective key bits set after the cipher is chosen but
        // before the key is loaded. So init runs twice: first with the cipher only, then with key
        // and IV and a null cipher, which keeps the one already set.
        if (rc2_bits != 0) {
            const OSSL_PARAM params[] = {
                OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_RC2_KEYBITS, &rc2_bits),
                OSSL_PARAM_construct_end()};
            if (EVP_EncryptInit_ex2(ctx_, cipher_, nullptr, nullptr, nullptr) != 1 ||
                EVP_CIPHER_CTX_set_key_length(ctx_, key_len) != 1 ||
                EVP_CIPHER_CTX_set_params(ctx_, params) != 1 ||
                EVP_EncryptInit_ex2(ctx_, nullptr, key, iv, nullptr) != 1)
                return false;
        } else if (EVP_EncryptInit_ex2(ctx_, cipher_, key, iv, nullptr) != 1) {
            return false;
        }
        // Padding is off, so len must be a multiple of 8. Final then writes nothing, and 256 bytes
        // in give exactly 256 bytes out; a ragged length makes Final fail and Run return false.
        return EVP_CIPHER_CTX_set_padding(ctx_, 0) == 1 &&
               EVP_EncryptUpdate(ctx_, out, &n, in, len) == 1 &&
               EVP_EncryptFinal_ex(ctx_, out + n, &tail) == 1;
    }

private:
    const EVP_CIPHER* cipher_;
    EVP_CIPHER_CTX* ctx_;
};

// --- Block ciphers ----------------------------------------------------------------------

using MathCipher = uint16_t (*)(const uint8_t*, uint32_t, const uint8_t*, uint32_t, int16_t,
                                uint8_t*, uint32_t*);

// In mode 1 the qx routine is given 264 bytes, 8 more than in mode 0, while out holds 256.
// Throughput is counted as 256 bytes per round in both modes so the rates line up with the
// libcrypto side.
void RunQxCipher(benchmark::State& state, MathCipher fn, size_t key_len, int16_t mode) {
    const Bytes key = Filled(key_len, 1);
    const Bytes in = Filled((mode == 1 ? 8 : 0) + 256, 2);
    Bytes out(256);
    for (auto _ : state) {
        // Reset every round because the routine takes out_len as capacity and may overwrite it.
        uint32_t out_len = static_cast<uint32_t>(out.size());
        if (fn(in.data(), static_cast<uint32_t>(in.size()), key.data(), static_cast<uint32_t>(key_len),
               mode, out.data(), &out_len) != qx::kSwSuccess)
            state.SkipWithError("maths routine failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 256);
}

// For ECB, a null IV is passed. out has 8 spare bytes beyond the 256 that EncryptUpdate writes.
void RunDirectCipher(benchmark::State& state, const char* name, size_t key_len, bool cbc,
                     size_t rc2_bits = 0) {
    DirectCipher cipher(name);
    const Bytes key = Filled(key_len, 1);
    const Bytes iv = Filled(8, 3);
    const Bytes in = Filled(256, 2);
    Bytes out(256 + 8);
    for (auto _ : state) {
        if (!cipher.Run(key.data(), static_cast<int>(key_len), cbc ? iv.data() : nullptr, in.data(), 256,
                        out.data(), rc2_bits))
            state.SkipWithError("libcrypto failed");
        benchmark::DoNotOptimize(out.data());
    }
    // Counts 256 bytes per iteration, exactly as RunQxCipher does, so each /qx and /libcrypto pair
    // reports comparable bytes per second.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 256);
}

// Key lengths are 16 for two-key triple DES and 8 for single DES and RC2. The qx mode argument is
// 0 where the libcrypto name says ECB and 1 where it says CBC.
void TripleDesEcb256Qx(benchmark::State& s) { RunQxCipher(s, qx::MathTripleDesEncrypt, 16, 0); }
void TripleDesEcb256Lc(benchmark::State& s) { RunDirectCipher(s, "DES-EDE-ECB", 16, false); }
void TripleDesCbc256Qx(benchmark::State& s) { RunQxCipher(s, qx::MathTripleDesEncrypt, 16, 1); }
void TripleDesCbc256Lc(benchmark::State& s) { RunDirectCipher(s, "DES-EDE-CBC", 16, true); }
void DesEcb256Qx(benchmark::State& s) { RunQxCipher(s, qx::MathDesEncrypt, 8, 0); }
void DesEcb256Lc(benchmark::State& s) { RunDirectCipher(s, "DES-ECB", 8, false); }
void Rc2Cbc256Qx(benchmark::State& s) { RunQxCipher(s, qx::MathRc2Encrypt, 8, 1); }
// An effective key size of 64 bits matches the 8-byte key, so RC2 runs at full key strength here.
void Rc2Cbc256Lc(benchmark::State& s) { RunDirectCipher(s, "RC2-CBC", 8, true, 64); }

// --- Retail MAC ---------------------------------------------------------------------------

void TripleDesMac32Qx(benchmark::State& state) {
    // A 32-byte message under a 16-byte key gives an 8-byte MAC. len is reset each round because
    // it is in/out.
    const Bytes key = Filled(16, 4), in = Filled(32, 5);
    uint8_t mac[8];
    for (auto _ : state) {
        uint32_t len = sizeof mac;
        if (qx::MathTripleDesMac(in.data(), 32, key.data(), 16, mac, &len) != qx::kSwSuccess)
            state.SkipWithError("maths routine failed");
        benchmark::DoNotOptimize(mac);
    }
}

// Single-DES CBC over the first blocks, then two-key triple DES CBC over the last one.
void TripleDesMac32Lc(benchmark::State& state) {
    // Two contexts are reused, one for each stage of the MAC.
    DirectCipher des("DES-CBC"), ede("DES-EDE-CBC");
    const Bytes key = Filled(16, 4), in = Filled(32, 5);
    const uint8_t zero_iv[8] = {};
    uint8_t scratch[32], mac[8];
    for (auto _ : state) {
        // Stage one is DES-CBC under the first 8 key bytes over blocks 0 to 2 (24 bytes) into
        // scratch. Its last ciphertext block, scratch[16..23], becomes the IV for stage two. Stage
        // two is triple DES CBC under all 16 bytes over block 3, whose 8-byte output is the MAC.
        if (!des.Run(key.data(), 8, zero_iv, in.data(), 24, scratch) ||
            !ede.Run(key.data(), 16, scratch + 16, in.data() + 24, 8, mac))
            state.SkipWithError("libcrypto failed");
        benchmark::DoNotOptimize(mac);
    }
}

// --- Digests ------------------------------------------------------------------------------

using MathDigest = uint32_t (*)(uint32_t, const uint8_t*, uint8_t*);

// The qx digest returns 0 on success. The 20-byte buffer fits a SHA-1 digest (20 bytes) and an MD5
// digest (16 bytes).
void RunQxDigest(benchmark::State& state, MathDigest fn, size_t size) {
    const Bytes msg = Filled(size, 6);
    uint8_t digest[20];
    for (auto _ : state) {
        if (fn(static_cast<uint32_t>(msg.size()), msg.data(), digest) != 0)
            state.SkipWithError("maths routine failed");
        benchmark::DoNotOptimize(digest);
    }
    // The product is formed before the cast. For the 4096-byte case, 1000 iterations count as
    // 4,096,000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void RunDirectDigest(benchmark::State& state, const char* name, size_t size) {
    const EVP_MD* md = Libcrypto::Get().digest(name);
    const Bytes msg = Filled(size, 6);
    uint8_t digest[20];
    for (auto _ : state) {
        // A one-shot digest with the cached EVP_MD, so no fetch happens per call.
        if (EVP_Digest(msg.data(), msg.size(), digest, nullptr, md, nullptr) != 1)
            state.SkipWithError("libcrypto failed");
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void Sha1_64Qx(benchmark::State& s) { RunQxDigest(s, qx::MathSha1, 64); }
void Sha1_64Lc(benchmark::State& s) { RunDirectDigest(s, "SHA1", 64); }
void Sha1_4096Qx(benchmark::State& s) { RunQxDigest(s, qx::MathSha1, 4096); }
void Sha1_4096Lc(benchmark::State& s) { RunDirectDigest(s, "SHA1", 4096); }
void Md5_64Qx(benchmark::State& s) { RunQxDigest(s, qx::MathMd5, 64); }
void Md5_64Lc(benchmark::State& s) { RunDirectDigest(s, "MD5", 64); }
void Md5_4096Qx(benchmark::State& s) { RunQxDigest(s, qx::MathMd5, 4096); }
void Md5_4096Lc(benchmark::State& s) { RunDirectDigest(s, "MD5", 4096); }

// --- RSA ----------------------------------------------------------------------------------

// One key pair per size, made by the maths layer, with an equivalent EVP_PKEY for the
// libcrypto side built from the same numbers.
struct RsaFixture {
    // Buffer sizes follow from bits: at 1024 the modulus takes 128 bytes and each CRT part takes
    // 64; at 512 they take 64 and 32.
    uint32_t bits;
    Bytes modulus, exponent = Bytes(5, 0), p, q, dp, dq, qinv;
    EVP_PKEY* pkey = nullptr;

    explicit RsaFixture(uint32_t b) : bits(b), modulus(b / 8), p(b / 16), q(b / 16), dp(b / 16),
                                      dq(b / 16), qinv(b / 16) {
        // Both structs only point into the vectors, so the key generation below writes the key
        // straight into this fixture's own buffers.
        qx::PUBLIC_KEY pub = Public();
        qx::PRIVATE_KEY priv = Private();
        const qx::RsaGenParams params{bits, 1};
        // On a failed generation, pkey stays null and no libcrypto key is built.
        if (qx::MathRsaGenerateKeyPair(&pub, &priv, &params) != 0) return;
        pkey = BuildPkey();
    }
    qx::PUBLIC_KEY Public() { return {bits, modulus.data(), exponent.data()}; }
    qx::PRIVATE_KEY Private() {
        return {bits, modulus.data(), p.data(), q.data(), dp.data(), dq.data(), qinv.data()};
    }

    static RsaFixture& Get(uint32_t bits) {
        // Both keys are generated on the first call, whichever size is asked for. Any bits value
        // other than 512 returns the 1024-bit fixture.
        static RsaFixture k512(512), k1024(1024);
        return bits == 512 ? k512 : k1024;
    }

private:
    static BIGNUM* Bn(const Bytes& b) { return BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr); }

    // Rebuilds the key for libcrypto from the maths layer's n, p, q, dp, dq and qinv. The public
    // exponent is set to 65537 here rather than read from the exponent buffer. d is derived from
    // it as its inverse modulo (p−1)(q−1).
    EVP_PKEY* BuildPkey() {
        BN_CTX* ctx = BN_CTX_new();
        BIGNUM *n = Bn(modulus), *bp = Bn(p), *bq = Bn(q), *bdp = Bn(dp), *bdq = Bn(dq),
               *bqinv = Bn(qinv), *e = BN_new(), *d = BN_new(), *p1 = BN_new(), *q1 = BN_new(),
               *phi = BN_new();
        BN_set_word(e, 65537);
        BN_sub(p1, bp, BN_value_one());
        BN_sub(q1, bq, BN_value_one());
        BN_mul(phi, p1, q1, ctx);
        BN_mod_inverse(d, e, phi, ctx);
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, bp);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, bq);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, bdp);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, bdq);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, bqinv);
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX* import = EVP_PKEY_CTX_new_from_name(Libcrypto::Get().lib(), "RSA", nullptr);
        EVP_PKEY* key = nullptr;
        // The key is imported as a full key pair with its CRT parts, so the private operation on
        // this side can use them as the qx side does.
        if (EVP_PKEY_fromdata_init(import) != 1 ||
            EVP_PKEY_fromdata(import, &key, EVP_PKEY_KEYPAIR, params) != 1)
            key = nullptr;
        EVP_PKEY_CTX_free(import);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        // BN_clear_free wipes each number before freeing it, the secret ones included.
        for (BIGNUM* bn : {n, bp, bq, bdp, bdq, bqinv, e, d, p1, q1, phi}) BN_clear_free(bn);
        BN_CTX_free(ctx);
        return key;
    }
};

// An operand below every modulus: top byte zero.
Bytes Operand(size_t k) {
    // k is the modulus length in bytes. A zero top byte keeps the value below 2^(8k−8), which is
    // under any k-byte modulus whose top byte is non-zero.
    Bytes x = Filled(k, 7);
    x[0] = 0;
    return x;
}

void RsaQx(benchmark::State& state, uint32_t bits, bool private_op) {
    RsaFixture& key = RsaFixture::Get(bits);
    const size_t k = bits / 8;
    // The qx side is fed Operand's bytes in reversed order, so its zero byte comes last.
    const Bytes in = [&] { Bytes x = Operand(k); return Bytes(x.rbegin(), x.rend()); }();
    Bytes out(k);
    qx::PUBLIC_KEY pub = key.Public();
    qx::PRIVATE_KEY priv = key.Private();
    for (auto _ : state) {
        // len is in/out, so it is reset to the modulus length every round.
        uint32_t len = static_cast<uint32_t>(k);
        const uint32_t rc = private_op
                                ? qx::MathRsaPrivate(out.data(), &len, in.data(), static_cast<uint32_t>(k), &priv)
                                : qx::MathRsaPublic(out.data(), &len, in.data(), static_cast<uint32_t>(k), &pub);
        if (rc != 0) state.SkipWithError("maths routine failed");
        benchmark::DoNotOptimize(out.data());
    }
}

void RsaLc(benchmark::State& state, uint32_t bits, bool private_op) {
    RsaFixture& key = RsaFixture::Get(bits);
    const size_t k = bits / 8;
    // The context is set up once, outside the timed loop. With RSA_NO_PADDING, encrypt is the bare
    // public operation and decrypt the bare private one on k-byte blocks.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(Libcrypto::Get().lib(), key.pkey, nullptr);
    if (ctx == nullptr ||
        (private_op ? EVP_PKEY_decrypt_init(ctx) : EVP_PKEY_encrypt_init(ctx)) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) != 1) {
        state.SkipWithError("libcrypto set-up failed");
        EVP_PKEY_CTX_free(ctx);
        return;
    }
    // With no padding the input must be exactly k bytes and below the modulus, which Operand
    // ensures.
    const Bytes in = Operand(k);
    Bytes out(k);
    for (auto _ : state) {
        size_t len = out.size();
        const int rc = private_op ? EVP_PKEY_decrypt(ctx, out.data(), &len, in.data(), k)
                                  : EVP_PKEY_encrypt(ctx, out.data(), &len, in.data(), k);
        if (rc != 1) state.SkipWithError("libcrypto failed");
        benchmark::DoNotOptimize(out.data());
    }
    EVP_PKEY_CTX_free(ctx);
}

void RsaPublic1024Qx(benchmark::State& s) { RsaQx(s, 1024, false); }
void RsaPublic1024Lc(benchmark::State& s) { RsaLc(s, 1024, false); }
void RsaPrivate1024Qx(benchmark::State& s) { RsaQx(s, 1024, true); }
void RsaPrivate1024Lc(benchmark::State& s) { RsaLc(s, 1024, true); }
void RsaPublic512Qx(benchmark::State& s) { RsaQx(s, 512, false); }
void RsaPublic512Lc(benchmark::State& s) { RsaLc(s, 512, false); }
void RsaPrivate512Qx(benchmark::State& s) { RsaQx(s, 512, true); }
void RsaPrivate512Lc(benchmark::State& s) { RsaLc(s, 512, true); }

void RsaGenerate1024Qx(benchmark::State& state) {
    // parts is split into five 64-byte slices for p, q, dp, dq and qinv. The same buffers are
    // overwritten by every generation.
    Bytes modulus(128), exponent(5), parts(5 * 64);
    qx::PUBLIC_KEY pub{0, modulus.data(), exponent.data()};
    qx::PRIVATE_KEY priv{0, modulus.data(), parts.data(), parts.data() + 64, parts.data() + 128,
                         parts.data() + 192, parts.data() + 256};
    // The bit count comes from params; the structs above carry 0 in their own bits field.
    const qx::RsaGenParams params{1024, 1};
    for (auto _ : state)
        if (qx::MathRsaGenerateKeyPair(&pub, &priv, &params) != 0) state.SkipWithError("maths routine failed");
}

void RsaGenerate1024Lc(benchmark::State& state) {
    for (auto _ : state) {
        // The context is created and freed inside the loop, so its cost is part of each timed
        // keygen.
        EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_from_name(Libcrypto::Get().lib(), "RSA", nullptr);
        EVP_PKEY* key = nullptr;
        if (EVP_PKEY_keygen_init(gen) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(gen, 1024) != 1 ||
            EVP_PKEY_generate(gen, &key) != 1)
            state.SkipWithError("libcrypto failed");
        EVP_PKEY_free(key);
        EVP_PKEY_CTX_free(gen);
    }
}

// --- APDU exchange --------------------------------------------------------------------------
// A reader whose card answers at once: what Send_Command costs beyond the reader call is
// the library's own overhead per APDU.
class ImmediateReader final : public qx::ReaderLibrary {
public:
    // answer_bytes is how many data bytes a successful transmit returns. first_sw, when not
    // 0x9000, is the status every command other than GET RESPONSE gets instead.
    explicit ImmediateReader(int16_t answer_bytes, uint16_t first_sw = 0x9000)
        : answer_bytes_(answer_bytes), first_sw_(first_sw) {}
    uint16_t IfdOpenPort(int16_t, uint16_t, int16_t, uint32_t* h) override { *h = 1; return 0x9000; }
    uint16_t IfdClosePort(uint32_t) override { return 0x9000; }
    uint16_t IfdSetTimeOut(uint32_t, uint32_t, uint32_t) override { return 0x9000; }
    uint16_t IfdOpenCard(uint32_t, int16_t) override { return 0x9000; }
    uint16_t IfdCloseCard(uint32_t, int16_t) override { return 0x9000; }
    uint16_t IfdResetCard(uint32_t, uint8_t*, int16_t* n, int16_t) override { *n = 0; return 0x9000; }
    // cmd[1] is the instruction byte tested against GET RESPONSE.
    uint16_t IfdTransmit(uint32_t, const uint8_t* cmd, int16_t, uint8_t* resp, int16_t* n, int16_t) override {
        // A command other than GET RESPONSE may be answered 61xx first.
        if (cmd[1] != 0xC0 && first_sw_ != 0x9000) {
            *n = 0;
            return first_sw_;
        }
        // Returns at most answer_bytes and at most the caller's capacity. With 128 and a 256-byte
        // buffer, 128 bytes of 0x5A come back.
        const int16_t count = answer_bytes_ < *n ? answer_bytes_ : *n;
        std::memset(resp, 0x5A, static_cast<size_t>(count));
        *n = count;
        return 0x9000;
    }

private:
    int16_t answer_bytes_;
    uint16_t first_sw_;
};

void SendCommandQx(benchmark::State& state, uint16_t first_sw) {
    // The reader is bound globally for this benchmark and unbound at the end. Tracing is
    // configured with an empty setting before the timed loop.
    auto reader = std::make_shared<ImmediateReader>(128, first_sw);
    qx::BindReaderLibrary(reader);
    qx::trace::Configure("");
    CSmart_Key key;
    const uint8_t apdu[5] = {0x00, 0xB0, 0x9A, 0x00, 0x80};
    uint8_t response[256];
    for (auto _ : state) {
        int16_t length = sizeof response;
        // Send_Command is reached as a member pointer through KeyAccess, so this times the
        // exchange itself on a key that was never connected.
        const uint16_t sw = (key.*qx::detail::KeyAccess::Send_Command)(apdu, 5, response, &length);
        benchmark::DoNotOptimize(sw);
        benchmark::DoNotOptimize(response);
    }
    qx::BindReaderLibrary(nullptr);
}

// The same answer taken straight from the reader: the floor Send_Command adds to.
void SendCommandReaderOnly(benchmark::State& state) {
    // Called directly on a local object with no binding. This is the cost floor that the /qx
    // timings add to.
    ImmediateReader reader(128);
    const uint8_t apdu[5] = {0x00, 0xB0, 0x9A, 0x00, 0x80};
    uint8_t response[256];
    for (auto _ : state) {
        int16_t length = sizeof response;
        const uint16_t sw = reader.IfdTransmit(1, apdu, 5, response, &length, 1);
        benchmark::DoNotOptimize(sw);
        benchmark::DoNotOptimize(response);
    }
}

void SendCommandDirect(benchmark::State& s) { SendCommandQx(s, 0x9000); }
// The reader answers the first command with 0x6180, so this timing includes whatever the library
// does on a 61xx status before the data comes back.
void SendCommandGetResponse(benchmark::State& s) { SendCommandQx(s, 0x6180); }

// These names put /qx and /reader_only under one BM_SendCommand prefix so the two rows sit side by
// side.
BENCHMARK(SendCommandDirect)->Name("BM_SendCommand/qx");
BENCHMARK(SendCommandReaderOnly)->Name("BM_SendCommand/reader_only");
BENCHMARK(SendCommandGetResponse)->Name("BM_SendCommand61xx/qx");

// --- Registration ---------------------------------------------------------------------------

#define QX_BENCH_PAIR(name, qx_fn, lc_fn, ...)                \
    BENCHMARK(qx_fn)->Name("BM_" #name "/qx") __VA_ARGS__;     \
    BENCHMARK(lc_fn)->Name("BM_" #name "/libcrypto") __VA_ARGS__

// Each pair registers BM_<name>/qx and BM_<name>/libcrypto. Any trailing arguments are applied to
// both, as the millisecond unit is for key generation.
QX_BENCH_PAIR(TripleDesEcb256, TripleDesEcb256Qx, TripleDesEcb256Lc);
QX_BENCH_PAIR(TripleDesCbc256, TripleDesCbc256Qx, TripleDesCbc256Lc);
QX_BENCH_PAIR(DesEcb256, DesEcb256Qx, DesEcb256Lc);
QX_BENCH_PAIR(Rc2Cbc256, Rc2Cbc256Qx, Rc2Cbc256Lc);
QX_BENCH_PAIR(TripleDesMac32, TripleDesMac32Qx, TripleDesMac32Lc);
QX_BENCH_PAIR(Sha1_64, Sha1_64Qx, Sha1_64Lc);
QX_BENCH_PAIR(Sha1_4096, Sha1_4096Qx, Sha1_4096Lc);
QX_BENCH_PAIR(Md5_64, Md5_64Qx, Md5_64Lc);
QX_BENCH_PAIR(Md5_4096, Md5_4096Qx, Md5_4096Lc);
QX_BENCH_PAIR(RsaPublic1024, RsaPublic1024Qx, RsaPublic1024Lc);
QX_BENCH_PAIR(RsaPrivate1024, RsaPrivate1024Qx, RsaPrivate1024Lc);
QX_BENCH_PAIR(RsaPublic512, RsaPublic512Qx, RsaPublic512Lc);
QX_BENCH_PAIR(RsaPrivate512, RsaPrivate512Qx, RsaPrivate512Lc);
QX_BENCH_PAIR(RsaGenerate1024, RsaGenerate1024Qx, RsaGenerate1024Lc, ->Unit(benchmark::kMillisecond));

}  // namespace

// Supplies main, which parses the benchmark flags and runs every registration above.
BENCHMARK_MAIN();
