/*
 * Runs a helper program on two pipes and talks to it in lines, with deadlines. Start forks and
 * execs the program with its stdin and stdout on the pipes. Write and ReadLine then move data, and
 * every wait goes through poll with the time left. ReadLine keeps bytes past the last LF in
 * pending_ for the next call. Finish (the destructor calls it too) closes the pipes and reaps the
 * child, escalating through SIGTERM to SIGKILL. After that, pid_ is -1 and Start may run again.
 */
#include "platform/ui/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include <openssl/crypto.h>

namespace qx {
namespace {

using Clock = ChildProcess::Clock;

// Clamps the time left to between 0 and 24 h so that it fits poll's int. A deadline that has
// passed gives 0, so poll returns at once and the caller reports a timeout.
int MillisLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    return static_cast<int>(std::min<long long>(left.count(), 24LL * 3600 * 1000));
}

// The file must be a regular file that access() finds executable.
bool IsExecutableFile(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A write to a pipe whose reader is gone raises SIGPIPE, which would end the whole
// application. Block it on this thread for the write and swallow the one we caused.
ssize_t WriteWithoutSigpipe(int fd, const char* data, size_t size) {
    sigset_t pipe_set, old_mask, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigpending(&pending);
    // A SIGPIPE that was already pending belongs to someone else. It is only consumed below when
    // this write is the one that raised it.
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    // Saved because sigtimedwait and pthread_sigmask may change errno before the caller reads it.
    const int saved_errno = errno;
    if (n < 0 && saved_errno == EPIPE && !was_pending) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = saved_errno;
    return n;
}

}  // namespace

std::string FindExecutable(std::string_view name) {
    if (name.empty()) return {};
    if (name.find('/') != std::string_view::npos) {
        std::string path(name);
        return IsExecutableFile(path) ? path : std::string();
    }
    const char* env = std::getenv("PATH");
    // Falls back to a fixed list only when PATH is unset. A PATH that is set but empty finds
    // nothing.
    std::string_view dirs = env ? env : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        // Only absolute directories: an empty or relative PATH entry would let whatever
        // "pinentry" lies in the current directory collect the PIN.
        if (!dir.empty() && dir[0] == '/') {
            std::string path(dir);
            path += '/';
            path += name;
            if (IsExecutableFile(path)) return path;
        }
        if (colon == std::string_view::npos) return {};
        dirs.remove_prefix(colon + 1);
    }
}

bool ChildProcess::Start(const std::string& path) {
    // Refuses a second start while a child is still recorded.
    if (pid_ > 0 || path.empty()) return false;
    int in_pipe[2], out_pipe[2];
    // O_CLOEXEC keeps these ends out of any other program that is exec'd. In the child, dup2 makes
    // 0 and 1 copies without the flag, so they survive execv.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return false;
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        return false;
    }
    // Everything the child needs is prepared before the fork: after it, only
    // async-signal-safe calls are allowed.
    std::string arg0 = path;
    // argv needs non-const char*, hence the copy in arg0.
    std::vector<char*> argv{arg0.data(), nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
        // Move the pipe ends above 2 first, in case the parent had 0 or 1 closed.
        int in = ::fcntl(in_pipe[0], F_DUPFD, 3);
        int out = ::fcntl(out_pipe[1], F_DUPFD, 3);
        // Exit code 127 means the exec never happened. The parent sees this only as EOF on its
        // first read.
        if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0) ::_exit(127);
        // The signal mask and SIGPIPE's disposition survive exec, so the child gets defaults
        // instead of whatever the parent had set.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::close_range(3, ~0U, 0);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // The child's ends are closed first, on every path, so the parent gets EOF once the child's
    // stdout closes.
    if (pid < 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        return false;
    }
    pid_ = pid;
    to_child_ = in_pipe[1];
    from_child_ = out_pipe[0];
    ::fcntl(to_child_, F_SETFL, ::fcntl(to_child_, F_GETFL) | O_NONBLOCK);
    return true;
}

bool ChildProcess::Write(std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        if (to_child_ < 0) return false;
        ssize_t n = WriteWithoutSigpipe(to_child_, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        // EAGAIN means the pipe is full. Any other error, such as EPIPE from a child that closed
        // stdin, ends the write.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        pollfd p{to_child_, POLLOUT, 0};
        int r = ::poll(&p, 1, MillisLeft(deadline));
        if (r == 0) return false;
        if (r < 0 && errno != EINTR) return false;
    }
    return true;
}

ChildProcess::ReadResult ChildProcess::ReadLine(SecureBytes& line, Clock::time_point deadline,
                                                size_t max_line, int watch_fd) {
    line.clear();
    while (true) {
        // Lines already in pending_ are returned without touching the pipe, so one read can serve
        // several calls.
        auto lf = std::find(pending_.data(), pending_.data() + pending_.size(), uint8_t{'\n'});
        if (lf != pending_.data() + pending_.size()) {
            size_t len = static_cast<size_t>(lf - pending_.data());
            if (len > max_line) return ReadResult::kTooLong;
            line = SecureBytes(pending_.view().first(len));
            pending_ = SecureBytes(pending_.view().subspan(len + 1));
            return ReadResult::kLine;
        }
        // A partial line with no LF that is already longer than max_line cannot end well, so it
        // fails before reading more.
        if (pending_.size() > max_line) return ReadResult::kTooLong;
        if (from_child_ < 0) return ReadResult::kError;

        // watch_fd asks for no events, so only POLLHUP, POLLERR or POLLNVAL can wake it. That
        // check comes first, so a hang-up wins even if data is waiting.
        pollfd p[2] = {{from_child_, POLLIN, 0}, {watch_fd, 0, 0}};
        int r = ::poll(p, watch_fd >= 0 ? 2 : 1, MillisLeft(deadline));
        if (r < 0) {
            if (errno == EINTR) continue;
            return ReadResult::kError;
        }
        if (r == 0) return ReadResult::kTimeout;
        if (p[1].revents & (POLLHUP | POLLERR | POLLNVAL)) return ReadResult::kHangUp;
        if (p[0].revents == 0) continue;
        uint8_t buf[512];
        ssize_t n = ::read(from_child_, buf, sizeof buf);
        if (n > 0) pending_.append(ByteView(buf, static_cast<size_t>(n)));
        // Bytes read may be PIN text, so the stack copy is wiped on every path.
        OPENSSL_cleanse(buf, sizeof buf);
        if (n == 0) return ReadResult::kEof;
        if (n < 0 && errno != EINTR && errno != EAGAIN) return ReadResult::kError;
    }
}

// Closing to_child_ gives the child EOF on stdin, which is its cue to exit.
void ChildProcess::ClosePipes() {
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
    to_child_ = from_child_ = -1;
    pending_.clear();
}

bool ChildProcess::WaitForExit(Clock::time_point deadline) {
    while (true) {
        int status = 0;
        // Polls without blocking every 5 ms. With a deadline that is already past, there is
        // exactly one check.
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        // ECHILD: already reaped (SIGCHLD ignored by the application) -- gone either way.
        if (r == pid_ || (r < 0 && errno == ECHILD)) return true;
        // Other waitpid errors also count as gone, so Finish sends no signals to a pid it cannot
        // wait for.
        if (r < 0 && errno != EINTR) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Example: the destructor passes 0 ms, so there is one check, then SIGTERM, up to 500 ms more,
// then SIGKILL and a blocking reap.
void ChildProcess::Finish(std::chrono::milliseconds grace) {
    ClosePipes();
    if (pid_ <= 0) return;
    if (!WaitForExit(Clock::now() + grace)) {
        ::kill(pid_, SIGTERM);
        ::kill(pid_, SIGCONT);  // a stopped program (e.g. by SIGTTOU) can only die running
        if (!WaitForExit(Clock::now() + std::chrono::milliseconds(500))) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    // Set only after reaping, so a second call returns early.
    pid_ = -1;
}

}  // namespace qx
