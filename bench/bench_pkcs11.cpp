// Signing through the PKCS#11 module (C_Sign, CKM_RSA_PKCS on a SHA-1 DigestInfo) against
// CSmart_Key's own signing of the same digest (DigitalSign_Exchangekey) on one issued
// virtual token, in one run; the ratio is printed at the end (goal: at least 0.9).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <qxapp/provisioning.h>
#include <qxapp/smart_key.h>
#include <qxapp/token_services.h>
#include <qxtoken/token.h>

namespace {

// The user PIN issued to the card; LoginUser and C_Login both present it, so the two benchmarks
// authenticate as the same user on the same token.
const std::string kUserPin = "1234";
const std::string kContainer = "bench-key";
// Both paths sign these same 20 bytes as a SHA-1 digest; the module path first wraps them in a
// DigestInfo.
const uint8_t kDigest[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
// Set by PrepareToken and removed by main after all runs.
std::filesystem::path g_dir;

// Reinterprets a string's characters as unsigned bytes without copying, for calls that take a byte
// pointer and a separate length.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// A token with one 1024-bit exchange key in "bench-key"; the port is closed afterwards so
// that the module can open the image.
void PrepareToken() {
    // mkdtemp rewrites the six X characters in place, so the pattern must be a writable array
    // rather than a string literal.
    char pattern[] = "/tmp/qxbench-p11-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    g_dir = pattern;
    ::setenv("QXAPP_TOKEN_DIR", pattern, 1);
    ::setenv("QXAPP_READER", "virtual", 1);
    ::setenv("QXAPP_PIN_UI", "none", 1);
    ::setenv("QXAPP_SYSCONFDIR", (g_dir / "etc").c_str(), 1);
    // kReplace overwrites any image already at port 21's path, so each run starts from a blank
    // token.
    if (qx::token::CreateImage(qx::token::ImagePath(21, g_dir), qx::token::DefaultProfile(),
                               qx::token::CreateMode::kReplace) != qx::kSwSuccess)
        std::abort();
    CSmart_Key key(21);
    // Connect_Port returns a reader handle, not a status; 0 means no card answered.
    if (key.Connect_Port(21) == 0) std::abort();
    const std::string admin = "88888888";
    // The card must be issued before a container can be created; any failure aborts, since neither
    // benchmark can run without the key.
    if (qx::IssueCard(key, {Bytes(admin), admin.size()}, {Bytes(kUserPin), kUserPin.size()}) != qx::kSwSuccess ||
        key.Create_KeyContainer(Bytes(kContainer), static_cast<int16_t>(kContainer.size())) != qx::kSwSuccess)
        std::abort();
    uint8_t modulus[129], exponent[5];
    PUBLIC_KEY pub{0, modulus, exponent};
    // Only the private half matters here; the returned modulus and exponent are discarded.
    if (key.GenerateRSAKey_LoadPub(&pub, 0) != qx::kSwSuccess) std::abort();
    key.DisConnect();
}

// Connects, logs in and selects the container before the timed loop, so each iteration measures
// only DigitalSign_Exchangekey.
void BM_CSmartKeySign(benchmark::State& state) {
    CSmart_Key key(21);
    if (key.Connect_Port(21) == 0 || qx::LoginUser(key, {Bytes(kUserPin), kUserPin.size()}) != qx::kSwSuccess) {
        state.SkipWithError("token");
        return;
    }
    uint8_t id[2];
    key.Select_KeyContainer(Bytes(kContainer), static_cast<int16_t>(kContainer.size()), id);
    uint8_t signature[128];
    for (auto _ : state) {
        uint32_t length = 0;
        if (key.DigitalSign_Exchangekey(kDigest, sizeof kDigest, signature, &length) != qx::kSwSuccess) {
            state.SkipWithError("sign");
            // Google Benchmark requires leaving the loop once an error has been recorded.
            break;
        }
        benchmark::DoNotOptimize(signature);
    }
    // Makes the framework report items_per_second, the counter RatioReporter collects.
    state.SetItemsProcessed(state.iterations());
    key.DisConnect();
}

// Initialisation, session, login and key search happen once; each iteration pays C_SignInit plus
// C_Sign, because a finished C_Sign ends the signing operation.
void BM_ModuleSign(benchmark::State& state) {
    void* module = ::dlopen(QX_PKCS11_MODULE, RTLD_NOW | RTLD_LOCAL);
    CK_FUNCTION_LIST_PTR f = nullptr;
    auto get = module ? reinterpret_cast<CK_C_GetFunctionList>(::dlsym(module, "C_GetFunctionList")) : nullptr;
    // Short-circuiting keeps f from being dereferenced unless C_GetFunctionList returned CKR_OK.
    if (!get || get(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) {
        state.SkipWithError("module");
        return;
    }
    CK_SESSION_HANDLE s = 0;
    f->C_OpenSession(21, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
    f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin.data())), kUserPin.size());
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE find{CKA_CLASS, &cls, sizeof cls};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG found = 0;
    f->C_FindObjectsInit(s, &find, 1);
    f->C_FindObjects(s, &key, 1, &found);
    f->C_FindObjectsFinal(s);
    // The SHA-1 DigestInfo that DigitalSign_Exchangekey puts before a 20-byte digest.
    uint8_t info[35] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    // The digest fills bytes 15 to 34, after the 15-byte prefix: 15 + 20 = 35, the size of info.
    std::copy(std::begin(kDigest), std::end(kDigest), info + 15);
    // CKM_RSA_PKCS pads but does not hash, so the DigestInfo is built by hand to match what
    // DigitalSign_Exchangekey signs.
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    uint8_t signature[128];
    for (auto _ : state) {
        // C_Sign overwrites length with the signature size, so it is reset to the 128-byte
        // capacity on every iteration.
        CK_ULONG length = sizeof signature;
        // A failed key search is reported as a signing error on the first iteration.
        if (found != 1 || f->C_SignInit(s, &mechanism, key) != CKR_OK ||
            f->C_Sign(s, info, sizeof info, signature, &length) != CKR_OK) {
            state.SkipWithError("sign");
            break;
        }
        benchmark::DoNotOptimize(signature);
    }
    state.SetItemsProcessed(state.iterations());
    f->C_Finalize(nullptr);
    ::dlclose(module);
}

BENCHMARK(BM_CSmartKeySign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModuleSign)->Unit(benchmark::kMicrosecond);

// Prints as the console reporter does, and records each run's items_per_second by benchmark name
// for main to compare afterwards.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            const auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    PrepareToken();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // operator[] inserts 0 for a missing name, so an absent benchmark prints no ratio.
    const double library = reporter.rates["BM_CSmartKeySign"], module = reporter.rates["BM_ModuleSign"];
    if (library > 0 && module > 0)
        std::printf("C_Sign %.0f/s, CSmart_Key %.0f/s: %.2fx\n", module, library, module / library);
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing at exit.
    std::filesystem::remove_all(g_dir, ignored);
    return 0;
}
