// A helper program (pinentry) run with its stdin and stdout on pipes, spoken to in lines.
// Every read has a deadline, writes never raise SIGPIPE, and the child is always reaped:
// the destructor terminates it (SIGTERM, then SIGKILL) if it has not exited by itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace qx {

// The full path of an executable `name`: `name` itself if it contains '/', else the
// first match in $PATH. Empty when there is none.
std::string FindExecutable(std::string_view name);

class ChildProcess {
public:
    using Clock = std::chrono::steady_clock;

    enum class ReadResult { kLine, kTimeout, kEof, kError, kTooLong, kHangUp };

    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { Finish(std::chrono::milliseconds(0)); }

    // Starts `path` (no shell, no PATH search) with no arguments. False when the pipes
    // cannot be made or the fork fails; an exec failure shows up as EOF on the first read.
    bool Start(const std::string& path);

    // Writes all of `data`. False on any error, including a child that closed its input.
    bool Write(std::string_view data, Clock::time_point deadline);

    // The next line without its LF. The line and every buffer it passed through are
    // wiped by their owners; lines longer than `max_line` are an error. While waiting,
    // a hang-up of `watch_fd` (the terminal the child works on; -1: none) ends the wait.
    ReadResult ReadLine(SecureBytes& line, Clock::time_point deadline, size_t max_line,
                        int watch_fd = -1);

    // Closes the pipes and waits up to `grace` for the child to exit, then sends SIGTERM,
    // waits a little more, sends SIGKILL and reaps it. Safe to call more than once.
    void Finish(std::chrono::milliseconds grace);

    pid_t pid() const { return pid_; }

private:
    bool WaitForExit(Clock::time_point deadline);
    void ClosePipes();

    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    SecureBytes pending_;
};

}  // namespace qx
