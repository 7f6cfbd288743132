// PC/SC path benchmarks, on one card in one run: a virtual token served by `qxtool token
// serve` into a pcscd of our own (vpcd reader 0), measured
//   - bare: SCardTransmit in a loop, nothing of ours in the way but the card;
//   - library: the same GET INFO through CSmart_Key (exchange, guarded binding, the PC/SC
//     back end);
//   - Ratio: both, interleaved in blocks of 64 within one benchmark, so that drift of
//     the machine falls on both alike; counter `ratio` = library time / bare time.
// Time per iteration is the per-APDU latency. Without pcscd and vpcd this prints why
// and measures nothing.
#include <benchmark/benchmark.h>

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include <qxapp/provisioning.h>
#include <qxapp/smart_key.h>
#include <qxtoken/token.h>

#include "platform/reader/pcsc_reader.h"
#include "support/pcsc_stack.h"

namespace {

const std::vector<uint8_t> kGetInfo = {0xBF, 0xC8, 0x00, 0x00, 0x0F};

struct BareCard {
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    const SCARD_IO_REQUEST* pci = SCARD_PCI_T0;
    bool ok = false;

    BareCard() {
        DWORD protocol = 0;
        const std::string reader = qx::testing::PcscStack::ReaderName(0);
        ok = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) == SCARD_S_SUCCESS &&
             SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                          &protocol) == SCARD_S_SUCCESS;
        if (protocol == SCARD_PROTOCOL_T1) pci = SCARD_PCI_T1;
    }
    ~BareCard() {
        if (ok) SCardDisconnect(card, SCARD_LEAVE_CARD);
        SCardReleaseContext(context);
    }
    bool Transmit() {
        BYTE answer[258];
        DWORD length = sizeof answer;
        return SCardTransmit(card, pci, kGetInfo.data(), static_cast<DWORD>(kGetInfo.size()), nullptr, answer,
                             &length) == SCARD_S_SUCCESS &&
               length == 17;
    }
};

struct LibraryCard {
    CSmart_Key key;
    std::vector<uint8_t> response;
    bool ok = false;
    LibraryCard() {
        qx::BindReaderLibrary(qx::CreatePcscReader());
        ok = key.Connect_Port(21) != 0;
    }
    ~LibraryCard() {
        key.DisConnect();
        qx::BindReaderLibrary(nullptr);
    }
    bool Transmit() { return qx::TransmitApdu(key, kGetInfo, response) == 0x9000; }
};

void BM_BareSCardTransmit(benchmark::State& state) {
    BareCard card;
    if (!card.ok) return state.SkipWithError("cannot connect to the card");
    for (auto _ : state)
        if (!card.Transmit()) return state.SkipWithError("SCardTransmit failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSCardTransmit)->UseRealTime();

void BM_LibraryPcscTransmit(benchmark::State& state) {
    LibraryCard card;
    if (!card.ok) return state.SkipWithError("cannot connect to the card");
    for (auto _ : state)
        if (!card.Transmit()) return state.SkipWithError("TransmitApdu failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibraryPcscTransmit)->UseRealTime();

void BM_Ratio(benchmark::State& state) {
    // The library's connection resets the card: it goes first, so that the bare handle
    // does not start with a reset to report.
    LibraryCard library;
    BareCard bare;
    if (!bare.ok || !library.ok) return state.SkipWithError("cannot connect to the card");
    using Clock = std::chrono::steady_clock;
    Clock::duration bare_time{}, library_time{};
    constexpr int kBlock = 64;
    for (auto _ : state) {
        auto t0 = Clock::now();
        bool ok = true;
        for (int i = 0; i < kBlock; ++i) ok &= library.Transmit();
        auto t1 = Clock::now();
        for (int i = 0; i < kBlock; ++i) ok &= bare.Transmit();
        auto t2 = Clock::now();
        if (!ok) return state.SkipWithError("a command failed");
        library_time += t1 - t0;
        bare_time += t2 - t1;
    }
    const double apdus = static_cast<double>(state.iterations()) * kBlock;
    state.counters["ratio"] = std::chrono::duration<double>(library_time) / std::chrono::duration<double>(bare_time);
    state.counters["bare_us"] = std::chrono::duration<double, std::micro>(bare_time).count() / apdus;
    state.counters["library_us"] = std::chrono::duration<double, std::micro>(library_time).count() / apdus;
}
BENCHMARK(BM_Ratio)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::string pattern = (std::filesystem::temp_directory_path() / "qxbench-pcsc-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    const std::filesystem::path tokens = pattern;
    int rc = 0;
    {
        qx::testing::PcscStack stack(QX_QXTOOL_PATH);
        std::string why = stack.StartPcscd();
        if (why.empty() &&
            qx::token::CreateImage(qx::token::ImagePath(21, tokens), qx::token::DefaultProfile()) != 0x9000)
            why = "cannot create the token image";
        if (why.empty()) why = stack.StartBridge(tokens);
        if (!why.empty()) {
            std::fprintf(stderr, "bench_pcsc: PC/SC stack not available, nothing measured: %s\n", why.c_str());
        } else {
            benchmark::RunSpecifiedBenchmarks();
        }
        benchmark::Shutdown();
    }
    std::error_code ignored;
    std::filesystem::remove_all(tokens, ignored);
    return rc;
}
