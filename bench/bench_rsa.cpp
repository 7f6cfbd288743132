// RSA signing and verification: the library's host path against plain OpenSSL on the same
// 1024-bit key, and signing through the whole library on the virtual token against the
// bare private-key operation the card performs for it.
//
//   bench_rsa --benchmark_filter=Host     host sign / verify (library vs OpenSSL)
//   bench_rsa --benchmark_filter=Token    card signing through CSmart_Key vs MathRsaPrivate
//
// The host figures include the library's per-block work (padding, byte reversal, the
// whole-block comparison); OpenSSL signs and verifies PKCS #1 v1.5 SHA-1 with a context
// prepared once. The token figure includes every APDU of DigitalSign_Signkey: the
// property read, the (cached) PIN proof, the SELECT, 80 F2 and its GET RESPONSE.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <qxapp/pin_ui.h>
#include <qxapp/provisioning.h>
#include <qxapp/reader.h>
#include <qxapp/smart_key.h>
#include <qxtoken/token.h>

#include "platform/maths/maths.h"
#include "platform/reader/virtual_reader.h"
#include "session/key_access.h"

namespace {

using qx::detail::KeyAccess;
using Bytes = std::vector<uint8_t>;

// Turns a free function given as a template argument into a stateless unique_ptr deleter, one type
// per OpenSSL pointer kind.
template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

// Fetches a named BIGNUM from the key and writes it big-endian, zero-padded on the left to exactly
// len bytes; aborts if the parameter is missing or too large, for example a 65-byte value asked
// into 64.
Bytes BnBytes(const EVP_PKEY* pkey, const char* name, size_t len) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) std::abort();
    // The BIGNUM from EVP_PKEY_get_bn_param belongs to the caller; bn frees it on return.
    BnPtr bn(raw);
    Bytes out(len);
    if (BN_bn2binpad(bn.get(), out.data(), static_cast<int>(len)) != static_cast<int>(len)) std::abort();
    return out;
}

// One OpenSSL key and the same key as the library's records.
struct SharedKey {
    // The byte vectors own the storage that pub and priv point into, so a SharedKey must stay
    // where it was built; Key1024 keeps it in a function-local static.
    PkeyPtr pkey;
    Bytes n, e, p, q, dp, dq, qinv;
    PUBLIC_KEY pub{};
    PRIVATE_KEY priv{};

    explicit SharedKey(unsigned bits) {
        // Regenerate until p > q, the order the records require.
        do {
            pkey.reset(EVP_RSA_gen(bits));
            // k is the modulus length in bytes: 128 for 1024 bits, with 64 for each CRT component.
            const size_t k = bits / 8;
            n = BnBytes(pkey.get(), OSSL_PKEY_PARAM_RSA_N, k);
            p = BnBytes(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, k / 2);
            q = BnBytes(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, k / 2);
            dp = BnBytes(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, k / 2);
            dq = BnBytes(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, k / 2);
            qinv = BnBytes(pkey.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k / 2);
        } while (p <= q);
        e = {0x01, 0x00, 0x01, 0x00, 0x00};
        // The records only point into the vectors, so they are filled after the loop, once the
        // final key's buffers are settled.
        pub = PUBLIC_KEY{bits, n.data(), e.data()};
        priv = PRIVATE_KEY{bits, n.data(), p.data(), q.data(), dp.data(), dq.data(), qinv.data()};
    }
};

// A single key, generated on first use, serves the host benchmarks and the bare private operation,
// so the library and OpenSSL figures share one key.
SharedKey& Key1024() {
    static SharedKey key(1024);
    return key;
}

const Bytes kDigest(20, 0x5A);

// DigitalSign_Software is reached through the member pointer KeyAccess exposes; the session is
// never connected to a reader.
void BM_HostSign_Library(benchmark::State& state) {
    SharedKey& key = Key1024();
    CSmart_Key session;
    Bytes signature(128);
    for (auto _ : state) {
        uint32_t length = 0;
        // The parentheses are required because .* binds less tightly than the function call.
        if ((session.*KeyAccess::DigitalSign_Software)(&key.priv, kDigest.data(), 20, signature.data(), &length) !=
            qx::kSwSuccess)
            state.SkipWithError("sign failed");
        benchmark::DoNotOptimize(signature.data());
    }
}
BENCHMARK(BM_HostSign_Library);

void BM_HostSign_OpenSsl(benchmark::State& state) {
    SharedKey& key = Key1024();
    // The context is configured once, outside the loop; with a signature digest set, EVP_PKEY_sign
    // adds the SHA-1 DigestInfo and the PKCS #1 v1.5 padding to the 20 bytes.
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.pkey.get(), nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) != 1)
        std::abort();
    Bytes signature(128);
    for (auto _ : state) {
        // In/out: set to the buffer capacity on entry, replaced by the signature length.
        size_t length = signature.size();
        if (EVP_PKEY_sign(ctx.get(), signature.data(), &length, kDigest.data(), kDigest.size()) != 1)
            state.SkipWithError("sign failed");
        benchmark::DoNotOptimize(signature.data());
    }
}
BENCHMARK(BM_HostSign_OpenSsl);

void BM_HostVerify_Library(benchmark::State& state) {
    SharedKey& key = Key1024();
    CSmart_Key session;
    Bytes signature(128);
    // One signature is made before timing, and its length feeds each verify call.
    uint32_t length = 0;
    (session.*KeyAccess::DigitalSign_Software)(&key.priv, kDigest.data(), 20, signature.data(), &length);
    for (auto _ : state) {
        if ((session.*KeyAccess::SignVerify_Software)(&key.pub, signature.data(), length, kDigest.data(), 20) !=
            qx::kSwSuccess)
            state.SkipWithError("verify failed");
    }
}
BENCHMARK(BM_HostVerify_Library);

void BM_HostVerify_OpenSsl(benchmark::State& state) {
    SharedKey& key = Key1024();
    // Two contexts, because one is initialised for signing and the other for verifying; sign
    // produces the signature once, before the timed loop.
    PkeyCtxPtr sign(EVP_PKEY_CTX_new(key.pkey.get(), nullptr)), ctx(EVP_PKEY_CTX_new(key.pkey.get(), nullptr));
    Bytes signature(128);
    size_t length = signature.size();
    if (!sign || EVP_PKEY_sign_init(sign.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(sign.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(sign.get(), EVP_sha1()) != 1 ||
        EVP_PKEY_sign(sign.get(), signature.data(), &length, kDigest.data(), kDigest.size()) != 1)
        std::abort();
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) != 1)
        std::abort();
    for (auto _ : state) {
        if (EVP_PKEY_verify(ctx.get(), signature.data(), length, kDigest.data(), kDigest.size()) != 1)
            state.SkipWithError("verify failed");
    }
}
BENCHMARK(BM_HostVerify_OpenSsl);

// --- Virtual token -----------------------------------------------------------------------

class FixedPin final : public qx::PinUi {
public:
    // Answers every PIN prompt with the user PIN IssuedToken issues, so VerifyPin succeeds without
    // interaction.
    int PromptPin(const std::string&, const std::string&, std::string& pin) override {
        pin = "1234";
        return 1;
    }
    int PromptTwoPins(const std::string&, const std::string&, const std::string&, const std::string&,
                      std::string&, std::string&) override { return 0; }
    // Returns 2, the value the sign example uses to cancel a retry.
    int ShowMessage(const std::string&, const std::string&) override { return 2; }
    void ShowWait(const std::string&) override {}
    void CloseWait() override {}
};

// An issued on-card-RSA token in a private directory, connected, with a container whose
// keys issuance generated, and the PIN cached.
struct IssuedToken {
    std::filesystem::path dir;
    CSmart_Key key;

    IssuedToken() {
        const char* env = std::getenv("QXAPP_BENCH_DIR");
        // An empty QXAPP_BENCH_DIR counts as unset.
        std::filesystem::path base = env && *env ? env : std::filesystem::temp_directory_path();
        std::string pattern = (base / "qxrsa-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        // The PIN dialog and the virtual reader are bound before Connect_Port, so both the
        // connection and the PIN proof go through them.
        qx::BindPinUi(std::make_shared<FixedPin>());
        // The virtual reader is rooted at dir, where CreateImage puts port 21's image.
        qx::BindReaderLibrary(qx::CreateVirtualReader(dir));
        if (qx::token::CreateImage(qx::token::ImagePath(21, dir), qx::token::DefaultProfile(),
                                   qx::token::CreateMode::kReplace) != qx::kSwSuccess ||
            key.Connect_Port(21) == 0)
            std::abort();
        const uint8_t admin[] = {'8', '8', '8', '8', '8', '8', '8', '8'}, user[] = {'1', '2', '3', '4'};
        if (qx::IssueCard(key, admin, user) != qx::kSwSuccess) std::abort();
        const uint8_t name[] = {'b', 'e', 'n', 'c', 'h'};
        // VerifyPin runs once here so that the timed signing calls never prompt.
        if (key.Create_KeyContainer(name, 5) != qx::kSwSuccess || key.VerifyPin() != qx::kSwSuccess) std::abort();
    }
    // Teardown reverses setup: disconnect while the reader is still bound, then unbind, then
    // delete the directory; the error_code overload keeps the destructor from throwing.
    ~IssuedToken() {
        key.DisConnect();
        qx::BindReaderLibrary(nullptr);
        qx::BindPinUi(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

// Each run builds its own token, so issuance and key generation stay outside the timed loop.
void BM_TokenSign_Library(benchmark::State& state) {
    IssuedToken token;
    Bytes signature(128);
    for (auto _ : state) {
        uint32_t length = 0;
        if (token.key.DigitalSign_Signkey(kDigest.data(), 20, signature.data(), &length) != qx::kSwSuccess)
            state.SkipWithError("sign failed");
    }
}
BENCHMARK(BM_TokenSign_Library)->Unit(benchmark::kMicrosecond);

// Times MathRsaPrivate alone on a fixed block with the shared host key, to compare against the
// full card path.
void BM_TokenSign_BarePrivateOp(benchmark::State& state) {
    SharedKey& key = Key1024();
    Bytes block(128, 0x33), out(128);
    // Following the sign example, blocks travel least significant byte first, so byte 127 is the
    // most significant; zeroing it keeps the value below the 1024-bit modulus.
    block[127] = 0x00;
    for (auto _ : state) {
        // In/out, so it is reset to 128 on every iteration.
        uint32_t length = 128;
        if (qx::MathRsaPrivate(out.data(), &length, block.data(), 128, &key.priv) != 0)
            state.SkipWithError("private operation failed");
    }
}
BENCHMARK(BM_TokenSign_BarePrivateOp)->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main; every benchmark registered above runs unless filtered out.
BENCHMARK_MAIN();
