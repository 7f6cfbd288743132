/*
 * Runs a private pcscd that knows only the vpcd driver, on a TCP port pair picked for this run,
 * and then spawns the qxtool bridge that serves a token into one of vpcd's virtual readers.
 * StartPcscd must succeed before StartBridge, and each polls PC/SC for up to 10 s until its reader
 * or card shows up. Both return an empty string on success and a readable reason, often with the
 * log tail, on failure. The pcscd_ and bridge_ pids, vpcd_port_ and the temporary dir_ holding
 * configuration and logs are the shared state. Stop ends the bridge before pcscd, and the
 * destructor removes dir_.
 */
#include "support/pcsc_stack.h"

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace qx::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// StartPcscd checks that this driver exists before writing a configuration that loads it.
constexpr const char* kVpcdDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";

std::string FindProgram(const std::string& name) {
    // The sbin directories are appended because pcscd is usually installed there, outside a user's
    // PATH; the first executable match wins, and an empty result means not found.
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/usr/sbin:/sbin";
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (dir.empty()) continue;
        const fs::path candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

// A port P with P and P + 1 both free (vpcd's two readers listen on both).
int FreePortPair() {
    // Binding port 0 lets the kernel choose P, then P + 1 is tried on a second socket, with up to
    // 50 tries.
    for (int attempt = 0; attempt < 50; ++attempt) {
        int a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t len = sizeof addr;
        int port = 0;
        if (::bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
        // 65535 is excluded because P + 1 would not be a port.
        if (port > 0 && port < 65535) {
            int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            addr.sin_port = htons(static_cast<uint16_t>(port + 1));
            const bool both = ::bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            ::close(b);
            ::close(a);
            // Both sockets are closed before returning so that vpcd can bind them.
            if (both) return port;
        } else {
            ::close(a);
        }
    }
    // Zero means no pair was found, and StartPcscd treats it as failure.
    return 0;
}

// fork + exec with stdout and stderr appended to `log`; the child dies with us.
pid_t Spawn(const std::vector<std::string>& argv, const fs::path& log) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The parent's pid is taken before fork so the child can tell that the parent died before
    // PR_SET_PDEATHSIG took effect.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent is already gone, getppid differs and the child exits instead of running
    // orphaned.
    if (::getppid() != parent) ::_exit(127);
    // The log is appended to, so output from repeated starts piles up in one file.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
    }
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::execv(args[0], args.data());
    ::_exit(127);
}

// WNOHANG makes this a poll, true only when the child is reaped by this call.
bool Exited(pid_t pid, int* status) { return ::waitpid(pid, status, WNOHANG) == pid; }

// Keeps only the last `lines` lines, each indented two spaces, for embedding in error messages.
std::string Tail(const fs::path& file, size_t lines = 15) {
    std::ifstream in(file);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    std::string out;
    for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += "  " + all[i] + "\n";
    return out;
}

// True when a pcscd answers on the standard socket.
bool ServiceAnswers() {
    SCARDCONTEXT context = 0;
    // A context can only be established when a pcscd is reachable.
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
    SCardReleaseContext(context);
    return true;
}

bool ReaderListed(const std::string& name) {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
    char buffer[1024] = {};
    DWORD len = sizeof buffer;
    bool found = false;
    if (SCardListReaders(context, nullptr, buffer, &len) == SCARD_S_SUCCESS) {
        // SCardListReaders returns NUL-separated names ended by an empty one, and each is compared
        // exactly.
        for (const char* s = buffer; *s && s < buffer + sizeof buffer; s += std::strlen(s) + 1) found |= name == s;
    }
    SCardReleaseContext(context);
    return found;
}

}  // namespace

// Sends `signal`, polls every 10 ms until `grace` runs out, then SIGKILLs and waits blocking;
// returns the exit code, 128 plus the signal number if killed, or -1 without a pid.
int StopChild(pid_t pid, int signal, std::chrono::milliseconds grace) {
    if (pid <= 0) return -1;
    int status = 0;
    // A child that has already exited is only reaped, not signalled.
    if (!Exited(pid, &status)) {
        ::kill(pid, signal);
        const auto deadline = std::chrono::steady_clock::now() + grace;
        while (!Exited(pid, &status)) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

PcscStack::PcscStack(fs::path qxtool) : qxtool_(std::move(qxtool)) {
    std::string pattern = (fs::temp_directory_path() / "qxpcsc-XXXXXX").string();
    // If mkdtemp fails, dir_ stays empty and StartPcscd refuses to run.
    if (::mkdtemp(pattern.data())) dir_ = pattern;
}

PcscStack::~PcscStack() {
    // Children stop first because their logs live in dir_.
    Stop();
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

void PcscStack::Stop() {
    // The bridge goes first, since it is attached to pcscd's vpcd reader.
    StopBridge(SIGTERM);
    StopPcscd();
}

// Slot 0 gives "Virtual PCD 00 00" and slot 1 "Virtual PCD 00 01".
std::string PcscStack::ReaderName(int slot) { return "Virtual PCD 00 0" + std::to_string(slot); }

std::string PcscStack::StartPcscd() {
    // An already-started pcscd makes this a successful no-op.
    if (pcscd_ > 0) return {};
    if (dir_.empty()) return "no temporary directory for pcscd's configuration";
    const std::string pcscd = FindProgram("pcscd");
    if (pcscd.empty()) return "pcscd is not installed (scripts/install-deps.sh installs it)";
    if (!fs::exists(kVpcdDriver)) return "the vpcd driver is not installed (package vsmartcard-vpcd)";
    // A running system pcscd would answer the tests' PC/SC calls instead of the private one.
    if (ServiceAnswers())
        return "a pcscd is already running on /run/pcscd; these tests start their own and cannot share it";

    // The port pair is chosen once and kept across restarts of pcscd.
    if (vpcd_port_ == 0) vpcd_port_ = FreePortPair();
    if (vpcd_port_ == 0) return "no free pair of TCP ports for vpcd";
    // Our own reader.conf.d: vpcd alone, on ports chosen for this run. vpcd takes the
    // port from the DEVICENAME suffix.
    const fs::path conf = dir_ / "reader.conf.d";
    fs::create_directories(conf);
    char port_hex[16];
    // Port 35000, for example, is written as 0x88B8.
    std::snprintf(port_hex, sizeof port_hex, "0x%04X", vpcd_port_);
    {
        std::ofstream out(conf / "vpcd");
        out << "FRIENDLYNAME \"Virtual PCD\"\nDEVICENAME /dev/null:" << port_hex << "\nLIBPATH " << kVpcdDriver
            << "\nCHANNELID " << port_hex << "\n";
    }
    pcscd_ = Spawn({pcscd, "--foreground", "--config", conf.string()}, dir_ / "pcscd.log");
    if (pcscd_ < 0) return "cannot fork pcscd";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // pcscd counts as ready once vpcd's slot-0 reader is listed.
    while (!ReaderListed(ReaderName(0))) {
        int status = 0;
        // If pcscd dies while starting, it is reaped here and its exit status goes into the
        // message.
        if (Exited(pcscd_, &status)) {
            pcscd_ = -1;
            return "pcscd could not start (exit status " +
                   std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + "):\n" +
                   Tail(dir_ / "pcscd.log");
        }
        if (std::chrono::steady_clock::now() > deadline) {
            StopPcscd();
            return "pcscd did not list vpcd's reader within 10 s:\n" + Tail(dir_ / "pcscd.log");
        }
        std::this_thread::sleep_for(20ms);
    }
    return {};
}

void PcscStack::StopPcscd() {
    StopChild(pcscd_, SIGTERM);
    pcscd_ = -1;
}

std::string PcscStack::StartBridge(const fs::path& token_dir, int port, int slot) {
    if (bridge_ > 0) return "a bridge is running already";
    if (pcscd_ <= 0) return "pcscd is not running";
    // Slot 0 connects to vpcd port P and slot 1 to P + 1.
    bridge_ = Spawn({qxtool_.string(), "--token-dir", token_dir.string(), "--port", std::to_string(port), "token",
                     "serve", "--vpcd", "127.0.0.1:" + std::to_string(vpcd_port_ + slot)},
                    dir_ / "bridge.log");
    if (bridge_ < 0) return "cannot fork the bridge";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!WaitForCard(slot, true, 50ms)) {
        int status = 0;
        if (Exited(bridge_, &status)) {
            bridge_ = -1;
            return "the bridge ended:\n" + Tail(dir_ / "bridge.log");
        }
        // On timeout bridge_ keeps its pid, so Stop still ends that bridge.
        if (std::chrono::steady_clock::now() > deadline) return "no card in " + ReaderName(slot) + " after 10 s\n" + Logs();
    }
    return {};
}

int PcscStack::StopBridge(int signal) {
    // The bridge's exit status is returned so a test can check how it ended.
    const int status = StopChild(bridge_, signal);
    bridge_ = -1;
    return status;
}

// Opens a fresh context and waits on one reader until card presence equals `present`, within
// `timeout`.
bool PcscStack::WaitForCard(int slot, bool present, std::chrono::milliseconds timeout) const {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
    const std::string name = ReaderName(slot);
    SCARD_READERSTATE state{};
    state.szReader = name.c_str();
    // Starting from UNAWARE makes the first call report the current state at once.
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool reached = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A negative remaining time is clamped to zero, which makes the call a single poll.
        const LONG rv = SCardGetStatusChange(context, static_cast<DWORD>(std::max<long>(left.count(), 0)), &state, 1);
        // Any error other than a timeout, such as an unknown reader, ends the wait with false.
        if (rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT) break;
        const bool has_card = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
        if (has_card == present) {
            reached = true;
            break;
        }
        if (rv == SCARD_E_TIMEOUT || left.count() <= 0) break;
        // The event state, minus CHANGED, is fed back so the next call blocks until a further
        // change.
        state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
    }
    SCardReleaseContext(context);
    return reached;
}

std::string PcscStack::Logs() const {
    return "pcscd log:\n" + Tail(dir_ / "pcscd.log") + "bridge log:\n" + Tail(dir_ / "bridge.log");
}

}  // namespace qx::testing
