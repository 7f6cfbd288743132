#include "platform/ui/tty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace qx {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];

// Only one session at a time has its terminal restored by the signal handler.
std::mutex g_mutex;
volatile sig_atomic_t g_fd = -1;
termios g_saved;
struct sigaction g_previous[kSignalCount];
bool g_installed[kSignalCount];

extern "C" void RestoreTerminalAndDie(int sig) {
    const int fd = g_fd;
    if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_saved);
    ::signal(sig, SIG_DFL);
    ::raise(sig);  // blocked while we run; delivered with the default action on return
}

// Only where the application left the default action: a handler of its own stays.
bool InstallSignalRestore(int fd, const termios& saved) {
    std::lock_guard lock(g_mutex);
    if (g_fd != -1) return false;
    g_saved = saved;
    g_fd = fd;
    for (size_t i = 0; i < kSignalCount; ++i) {
        g_installed[i] = false;
        struct sigaction current{};
        if (::sigaction(kSignals[i], nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
            (current.sa_flags & SA_SIGINFO))
            continue;
        struct sigaction ours{};
        ours.sa_handler = RestoreTerminalAndDie;
        sigemptyset(&ours.sa_mask);
        if (::sigaction(kSignals[i], &ours, &g_previous[i]) == 0) g_installed[i] = true;
    }
    return true;
}

void RemoveSignalRestore() {
    std::lock_guard lock(g_mutex);
    for (size_t i = 0; i < kSignalCount; ++i) {
        if (g_installed[i]) ::sigaction(kSignals[i], &g_previous[i], nullptr);
        g_installed[i] = false;
    }
    g_fd = -1;
}

int MillisLeft(TtySession::Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TtySession::Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 24LL * 3600 * 1000));
}

}  // namespace

bool TtySession::Open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return false;
    if (::tcgetattr(fd_, &saved_) != 0) return false;
    termios raw = saved_;
    // Keyboard signals off: Ctrl-C arrives as a byte and cancels, instead of killing the
    // application with echo still off. Output processing stays on ("\n" -> "\r\n").
    raw.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL | ICANON | ISIG | IEXTEN));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(fd_, TCSANOW, &raw) != 0) return false;
    raw_ = true;
    if (InstallSignalRestore(fd_, saved_)) signals_ = true;
    return true;
}

TtySession::~TtySession() {
    if (raw_) ::tcsetattr(fd_, TCSANOW, &saved_);
    if (signals_) RemoveSignalRestore();
    if (fd_ >= 0) ::close(fd_);
}

bool TtySession::Write(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

TtySession::ReadResult TtySession::ReadByte(uint8_t& byte, Clock::time_point deadline) {
    while (true) {
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, MillisLeft(deadline));
        if (r < 0) {
            if (errno == EINTR) continue;
            return ReadResult::kError;
        }
        if (r == 0) return ReadResult::kTimeout;
        ssize_t n = ::read(fd_, &byte, 1);
        if (n == 1) return ReadResult::kByte;
        if (n < 0 && errno == EINTR) continue;
        // A hung-up terminal reads as EOF or EIO: the user is gone either way.
        return n == 0 || errno == EIO ? ReadResult::kEof : ReadResult::kError;
    }
}

}  // namespace qx
