// Envelope throughput through the public API on the virtual token (container AD F2 of an
// issued card, its 1024-bit exchange key made by the card), against OpenSSL's triple DES
// CBC over the same bytes on the host. Each sealing and opening includes its fixed cost:
// the key property read, the key file selection, the RSA key block and, for opening, the
// user PIN proof. After the runs the ratios are printed:
//
//   bench_envelope                        every size, then "ratio" lines
//   bench_envelope --benchmark_filter=/65536
//
// The image goes to $QXAPP_BENCH_DIR, else the system temporary directory.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <unistd.h>

#include <qxapp/pin_ui.h>
#include <qxapp/smart_key.h>
#include <qxtoken/token.h>

#include "../tests/token/token_test_support.h"
#include "card.h"
#include "image_file.h"
#include "platform/reader/virtual_reader.h"

namespace {

using namespace qx;
using namespace qx::token;
using namespace qx::token::testing;

std::filesystem::path g_directory;
std::unique_ptr<CSmart_Key> g_key;
// Bytes per second by benchmark family and size, for the ratio lines.
std::map<std::string, std::map<int64_t, double>> g_rates;

// Answers every PIN dialog with the user PIN of the issued image.
class FixedPinUi final : public PinUi {
public:
    int PromptPin(const std::string&, const std::string&, std::string& pin) override {
        pin = "1234";
        return 1;
    }
    int PromptTwoPins(const std::string&, const std::string&, const std::string&, const std::string&,
                      std::string&, std::string&) override {
        return 0;
    }
    int ShowMessage(const std::string&, const std::string&) override { return 2; }
    void ShowWait(const std::string&) override {}
    void CloseWait() override {}
};

// A default card issued in memory (ten containers, on-card keys in AD F2 .. AD FA).
void WriteIssuedImage(const std::filesystem::path& image) {
    Eeprom blank;
    blank.profile = DefaultProfile();
    Card card(std::move(blank));
    CardIo io([&card](ByteView a) { return card.Process(a); });
    if (Issue(io, {}).sw != 0x9000) std::abort();
    std::unique_ptr<ImageFile> file;
    if (ImageFile::Lock(image, &file) != 0x9000 || file->Commit(card.eeprom()) != 0x9000) std::abort();
}

// One connected session for the whole program, container AD F2 selected.
CSmart_Key& Session() {
    if (!g_key) {
        const char* env = std::getenv("QXAPP_BENCH_DIR");
        std::string pattern =
            ((env && *env ? std::filesystem::path(env) : std::filesystem::temp_directory_path()) /
             "qxenvelope-bench-XXXXXX")
                .string();
        if (!::mkdtemp(pattern.data())) std::abort();
        g_directory = pattern;
        WriteIssuedImage(g_directory / "port-21.qxt");
        BindReaderLibrary(CreateVirtualReader(g_directory));
        BindPinUi(std::make_shared<FixedPinUi>());
        g_key = std::make_unique<CSmart_Key>(21);
        const uint8_t container[2] = {0xAD, 0xF2};
        if (g_key->Connect_Port(21) == 0 || g_key->Select_File(container) != kSwSuccess) std::abort();
    }
    return *g_key;
}

Bytes Data(size_t n) {
    Bytes data(n);
    // Odd bytes, never 0x00: the opened length is the sealed data's.
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 31 + 7) | 0x01;
    return data;
}

void Record(benchmark::State& state, const char* family, size_t n, double seconds) {
    const double rate = static_cast<double>(n) * static_cast<double>(state.iterations()) / seconds;
    g_rates[family][state.range(0)] = rate;
    state.SetBytesProcessed(static_cast<int64_t>(n) * static_cast<int64_t>(state.iterations()));
}

void BM_SealOnToken(benchmark::State& state) {
    CSmart_Key& key = Session();
    const size_t n = static_cast<size_t>(state.range(0));
    const Bytes data = Data(n);
    Bytes sealed(n + 8), block(128);
    uint32_t length = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        if (key.Generate_Envelope(data.data(), static_cast<uint32_t>(n), sealed.data(), &length, block.data()) !=
            kSwSuccess)
            state.SkipWithError("Generate_Envelope failed");
    Record(state, "seal", n, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

void BM_OpenOnToken(benchmark::State& state) {
    CSmart_Key& key = Session();
    const size_t n = static_cast<size_t>(state.range(0));
    const Bytes data = Data(n);
    Bytes sealed(n + 8), block(128), opened(n + 8);
    uint32_t sealed_length = 0, length = 0;
    if (key.Generate_Envelope(data.data(), static_cast<uint32_t>(n), sealed.data(), &sealed_length, block.data()) !=
        kSwSuccess) {
        state.SkipWithError("Generate_Envelope failed");
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        if (key.Open_Envelope(block.data(), sealed.data(), sealed_length, opened.data(), &length) != kSwSuccess ||
            length != n)
            state.SkipWithError("Open_Envelope failed");
    Record(state, "open", n, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// The same bytes through OpenSSL's two-key triple DES CBC from a zero IV, on the host.
void BM_OpenSslTripleDesCbc(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const Bytes data = Data((n + 7) / 8 * 8);
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const uint8_t iv[8] = {};
    Bytes out(data.size() + 8);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        int written = 0;
        if (EVP_EncryptInit_ex2(ctx.get(), EVP_des_ede_cbc(), key, iv, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
            EVP_EncryptUpdate(ctx.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) != 1)
            state.SkipWithError("OpenSSL failed");
        benchmark::DoNotOptimize(out.data());
    }
    Record(state, "openssl", n, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (int64_t n : {100, 1024, 8192, 65536}) b->Arg(n);
    b->ArgName("bytes")->UseRealTime();
}

BENCHMARK(BM_SealOnToken)->Apply(Sizes);
BENCHMARK(BM_OpenOnToken)->Apply(Sizes);
BENCHMARK(BM_OpenSslTripleDesCbc)->Apply(Sizes);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& [size, openssl] : g_rates["openssl"]) {
        for (const char* family : {"seal", "open"}) {
            const auto it = g_rates[family].find(size);
            if (it == g_rates[family].end()) continue;
            std::printf("ratio %s/%lld bytes: token %.3g B/s, OpenSSL 3DES-CBC %.3g B/s, OpenSSL is %.1fx faster\n",
                        family, static_cast<long long>(size), it->second, openssl, openssl / it->second);
        }
    }
    if (g_key) g_key->DisConnect();
    if (!g_directory.empty()) {
        BindReaderLibrary(nullptr);
        BindPinUi(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(g_directory, ignored);
    }
    return 0;
}
