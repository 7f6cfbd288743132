// Virtual token benchmarks: what a command costs when the card answers from RAM, and when
// it must first commit the image (one state slot written in place and fdatasync'd).
// Committing commands are compared with one fdatasync of as many bytes written into a
// file of the same size in the same directory (x_fdatasync), and with one fsync of a
// small file (x_fsync), so the figures travel between disks. BM_SingleCopyCommit is the
// commit of the single-copy format (temporary file, fdatasync, rename, fsync of the
// directory) on the same state, for comparison. A whole issuance is compared with its
// nine key generations alone (x_keygen).
//
//   bench_token --benchmark_filter='Apdus|Fsync|Fdatasync|SingleCopy'   per-APDU costs
//   bench_token --benchmark_filter=Issuance          a whole issuance: time, commits, APDUs
//
// Images go to $QXAPP_BENCH_DIR, else the system temporary directory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <vector>

#include <qxtoken/token.h>

#include "../tests/token/token_test_support.h"
#include "card.h"
#include "image_codec.h"
#include "image_file.h"
#include "rsa_keys.h"

namespace {

using namespace qx;
using namespace qx::token;
using namespace qx::token::testing;

bool g_made_directory = false;

std::filesystem::path BenchDirectory() {
    static const std::filesystem::path dir = [] {
        const char* env = std::getenv("QXAPP_BENCH_DIR");
        std::filesystem::path base = env && *env ? env : std::filesystem::temp_directory_path();
        std::string pattern = (base / "qxtoken-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        g_made_directory = true;
        return std::filesystem::path(pattern);
    }();
    return dir;
}

// A default card issued in memory (on-card RSA, ten containers).
const Eeprom& IssuedState() {
    static const Eeprom issued = [] {
        Eeprom blank;
        blank.profile = DefaultProfile();
        Card card(std::move(blank));
        CardIo io([&card](ByteView a) { return card.Process(a); });
        if (Issue(io, {}).sw != 0x9000) std::abort();
        return *DecodeBody(EncodeBody(card.eeprom()));
    }();
    return issued;
}

void WriteIssuedImage(const std::filesystem::path& image) {
    std::unique_ptr<ImageFile> file;
    if (ImageFile::Lock(image, &file) != 0x9000 || file->Commit(IssuedState()) != 0x9000) std::abort();
}

// The bytes one commit of the issued state writes: its slot.
size_t SlotBytes() { return EncodeBody(IssuedState()).size() + kSlotOverhead; }

// Seconds for writing `bytes` into an existing 128 KiB file and one fdatasync, in the
// benchmark directory: the median of 31. This is the floor of a durable commit.
double FdatasyncSeconds(size_t bytes) {
    const auto path = BenchDirectory() / "fdatasync-probe";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    const std::vector<uint8_t> zeros(128 << 10), data(bytes, 0x5A);
    if (::pwrite(fd, zeros.data(), zeros.size(), 0) != ssize_t(zeros.size()) || ::fsync(fd) != 0) std::abort();
    std::vector<double> samples;
    for (int i = 0; i < 31; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (::pwrite(fd, data.data(), data.size(), (i % 2) * 65536) != ssize_t(data.size()) || ::fdatasync(fd) != 0)
            std::abort();
        samples.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    ::close(fd);
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

std::unique_ptr<VirtualToken> OpenIssued(const char* name) {
    const auto image = BenchDirectory() / name;
    if (!std::filesystem::exists(image)) WriteIssuedImage(image);
    std::unique_ptr<VirtualToken> token;
    if (VirtualToken::Open(image, &token) != 0x9000) std::abort();
    return token;
}

// Seconds for one small write + fsync in the benchmark directory: the median of 31.
double FsyncSeconds() {
    static const double seconds = [] {
        const auto path = BenchDirectory() / "fsync-probe";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) std::abort();
        std::vector<double> samples;
        const char block[64] = {};
        for (int i = 0; i < 31; ++i) {
            const auto start = std::chrono::steady_clock::now();
            if (::pwrite(fd, block, sizeof block, 0) != sizeof block || ::fsync(fd) != 0) std::abort();
            samples.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        ::close(fd);
        std::sort(samples.begin(), samples.end());
        return samples[samples.size() / 2];
    }();
    return seconds;
}

void BM_FsyncSmallFile(benchmark::State& state) {
    const auto path = BenchDirectory() / "fsync-bench";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const char block[64] = {};
    for (auto _ : state) {
        if (::pwrite(fd, block, sizeof block, 0) != sizeof block || ::fsync(fd) != 0) state.SkipWithError("fsync");
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FsyncSmallFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: as many bytes as a commit writes, written in place and fdatasync'd.
void BM_FdatasyncSlotBytes(benchmark::State& state) {
    const auto path = BenchDirectory() / "fdatasync-bench";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::vector<uint8_t> zeros(128 << 10), data(SlotBytes(), 0x5A);
    if (::pwrite(fd, zeros.data(), zeros.size(), 0) != ssize_t(zeros.size()) || ::fsync(fd) != 0)
        state.SkipWithError("preallocation");
    int i = 0;
    for (auto _ : state) {
        if (::pwrite(fd, data.data(), data.size(), (i++ % 2) * 65536) != ssize_t(data.size()) || ::fdatasync(fd) != 0)
            state.SkipWithError("fdatasync");
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes"] = static_cast<double>(data.size());
}
BENCHMARK(BM_FdatasyncSlotBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The commit of the single-copy format, as it was: the whole image to a temporary file,
// fdatasync, rename over the image, fsync of the directory.
void BM_SingleCopyCommit(benchmark::State& state) {
    const auto image = BenchDirectory() / "single-copy.qxt";
    auto temporary = image;
    temporary += ".tmp";
    const int directory = ::open(BenchDirectory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Eeprom e = *DecodeBody(EncodeBody(IssuedState()));
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        ++e.apdu_count;
        const SecureBytes bytes = EncodeImage(e);
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) || ::fdatasync(fd) != 0 ||
            ::close(fd) != 0 || ::rename(temporary.c_str(), image.c_str()) != 0 || ::fsync(directory) != 0)
            state.SkipWithError("commit");
    }
    const double per_commit = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                              static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    ::close(directory);
    state.SetItemsProcessed(state.iterations());
    state.counters["x_fsync"] = per_commit / FsyncSeconds();
    state.counters["x_fdatasync"] = per_commit / FdatasyncSeconds(SlotBytes());
}
BENCHMARK(BM_SingleCopyCommit)->Unit(benchmark::kMillisecond)->UseRealTime();

// Read-only traffic of a session: SELECT a container, read its key property by short
// identifier, GET INFO. Nothing is written.
void BM_ReadOnlyApdus(benchmark::State& state) {
    auto token = OpenIssued("read-only.qxt");
    token->Reset();
    const std::vector<Bytes> apdus = {FromHex("00A4000002ADF2"), FromHex("00B09A0006"), FromHex("BFC800000F")};
    const uint64_t commits = token->commits();
    size_t i = 0;
    for (auto _ : state) {
        CardResponse r = token->Transmit(apdus[i++ % apdus.size()]);
        if (r.sw != 0x9000) state.SkipWithError("card refused a read");
        benchmark::DoNotOptimize(r);
    }
    if (token->commits() != commits) state.SkipWithError("a read committed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadOnlyApdus)->UseRealTime();

// UPDATE BINARY that changes the key property every time: one commit per APDU, on a full
// ten-container image.
void BM_CommittingApdus(benchmark::State& state) {
    auto token = OpenIssued("committing.qxt");
    token->Reset();
    CardIo io([&token](ByteView a) { return token->Transmit(a); });
    io.Sw("00A4000002ADF2");
    if (io.ExternalAuthenticate(0x83, kDefaultCardKey) != 0x9000) state.SkipWithError("authentication");
    Bytes update = FromHex("00D69A0006 111100000000");
    const uint64_t commits = token->commits();
    static uint8_t n = 0;  // the image outlives one run of this function: keep changing it
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        update.back() = ++n;
        if (token->Transmit(update).sw != 0x9000) state.SkipWithError("card refused the update");
    }
    const double per_apdu =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    if (token->commits() - commits != static_cast<uint64_t>(state.iterations()))
        state.SkipWithError("not one commit per APDU");
    state.SetItemsProcessed(state.iterations());
    state.counters["fsync_ms"] = FsyncSeconds() * 1e3;
    state.counters["x_fsync"] = per_apdu / FsyncSeconds();
    state.counters["x_fdatasync"] = per_apdu / FdatasyncSeconds(SlotBytes());
    TokenInfo info;
    InspectImage(BenchDirectory() / "committing.qxt", &info);
    state.counters["image_bytes"] = static_cast<double>(info.image_bytes);
}
BENCHMARK(BM_CommittingApdus)->Unit(benchmark::kMillisecond)->UseRealTime();

// A whole issuance of a default card through an image: every command as the library
// sends it, every change committed. On-card RSA includes nine 1024-bit key generations.
void BM_FullIssuance(benchmark::State& state) {
    const bool on_card = state.range(0) == 1;
    const auto image = BenchDirectory() / (on_card ? "issue-card.qxt" : "issue-host.qxt");
    uint64_t commits = 0, apdus = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        Profile profile = DefaultProfile();
        profile.type_letter = on_card ? 'I' : 'G';
        if (CreateImage(image, profile, CreateMode::kReplace) != 0x9000) state.SkipWithError("create");
        std::unique_ptr<VirtualToken> token;
        if (VirtualToken::Open(image, &token) != 0x9000) state.SkipWithError("open");
        CardIo io([&token](ByteView a) { return token->Transmit(a); });
        IssuanceOptions options;
        options.on_card_rsa = on_card;
        const IssuanceResult r = Issue(io, options);
        if (r.sw != 0x9000 || r.containers != 10) state.SkipWithError("issuance failed");
        commits = token->commits();
        apdus = token->apdu_count();
    }
    const double per_issuance = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                                static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["commits"] = static_cast<double>(commits);
    state.counters["apdus"] = static_cast<double>(apdus);
    state.counters["fsync_ms"] = FsyncSeconds() * 1e3;
    if (on_card) {
        // The nine 1024-bit generations alone, as many times as the issuance ran (their
        // time varies with the primes found).
        const auto keygen_start = std::chrono::steady_clock::now();
        for (benchmark::IterationCount i = 0; i < state.iterations(); ++i)
            for (int k = 0; k < 9; ++k) benchmark::DoNotOptimize(GenerateRsaPair(1024));
        const double keygens = std::chrono::duration<double>(std::chrono::steady_clock::now() - keygen_start).count() /
                               static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
        state.counters["keygen_ms"] = keygens * 1e3;
        state.counters["x_keygen"] = per_issuance / keygens;
    }
}
BENCHMARK(BM_FullIssuance)->ArgName("on_card_rsa")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_made_directory) {
        std::error_code ignored;
        std::filesystem::remove_all(BenchDirectory(), ignored);
    }
    return 0;
}
