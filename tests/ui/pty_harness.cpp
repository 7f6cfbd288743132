/*
 * Opens a 24 x 80 pseudo-terminal and collects everything the program on the slave side writes
 * into one growing buffer. WaitFor searches that buffer from a mark that moves past each match, so
 * successive waits find texts in the order they were drawn, and unmatched() returns what came
 * after the last match. Type sends keys one byte at a time and reads pending output between them.
 * ChildProcesses lists processes whose parent is this one from /proc. TempDir makes a unique
 * directory, writes scripts to it, reads files from it and removes it with its contents.
 */
#include "pty_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qx::testing {

Pty::Pty() {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, &ws) != 0) {
        // Both descriptors become -1 so that ok() reports the failure.
        master_ = slave_ = -1;
        return;
    }
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    slave_name_ = name;
}

Pty::~Pty() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
}

void Pty::Drain(int timeout_ms) {
    if (master_ < 0) return;
    pollfd p{master_, POLLIN, 0};
    // The timeout bounds only the wait for the first byte; the loop then reads until read returns
    // 0 or -1.
    if (::poll(&p, 1, timeout_ms) <= 0) return;
    char buf[4096];
    while (true) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return;
        output_.append(buf, static_cast<size_t>(n));
    }
}

bool Pty::WaitFor(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Searching from mark_ keeps text matched earlier from matching again.
        size_t at = output_.find(text, mark_);
        if (at != std::string::npos) {
            // With output "PIN: PIN: ", a first WaitFor("PIN:") sets mark_ to 4, and a second one
            // finds the match at 5.
            mark_ = at + text.size();
            return true;
        }
        // The deadline is checked after the search, so text already buffered is found even with a
        // zero timeout.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        Drain(20);
    }
}

void Pty::Type(std::string_view keys) {
    // One key at a time, as typed: curses programs read keys, not lines.
    for (char c : keys) {
        // Only EINTR and EAGAIN are retried; any other error, such as a master closed by HangUp,
        // drops the key.
        while (::write(master_, &c, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
        }
        Drain(5);
    }
}

const std::string& Pty::output() {
    Drain(0);
    return output_;
}

std::string Pty::unmatched() {
    Drain(0);
    return output_.substr(mark_);
}

void Pty::HangUp() {
    // Only the master is closed; slave_ stays open, so the slave's settings can still be queried.
    if (master_ >= 0) ::close(master_);
    master_ = -1;
}

std::vector<pid_t> ChildProcesses() {
    std::vector<pid_t> children;
    const pid_t self = ::getpid();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // The command name in stat is parenthesised and may contain spaces or ')', so parsing
        // starts after the last ')': state, then parent pid.
        size_t paren = line.rfind(')');
        if (paren == std::string::npos) continue;
        std::istringstream rest(line.substr(paren + 1));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == self) children.push_back(static_cast<pid_t>(std::atoi(name.c_str())));
    }
    return children;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qxui-XXXXXX").string();
    // mkdtemp fills in the X's in place; on failure path_ stays empty and the destructor removes
    // nothing.
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::WriteScript(const std::string& name, const std::string& body) const {
    const std::string file = path_ + "/" + name;
    {
        // The inner scope closes the stream, flushing the body, before the file is made
        // executable.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << body;
    }
    ::chmod(file.c_str(), 0755);
    return file;
}

std::string TempDir::Read(const std::string& name) const {
    std::ifstream in(path_ + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace qx::testing
