// The terminal while a dialog uses it: opened without becoming our controlling terminal,
// echo, line editing and keyboard signals off, and put back as it was on every way out --
// including the termination signals that would otherwise leave the user's shell with
// echo off.
#pragma once

#include <termios.h>

#include <chrono>
#include <string>
#include <string_view>

namespace qx {

class TtySession {
public:
    using Clock = std::chrono::steady_clock;
    enum class ReadResult { kByte, kEof, kTimeout, kError };

    TtySession() = default;
    TtySession(const TtySession&) = delete;
    TtySession& operator=(const TtySession&) = delete;
    ~TtySession();

    // False when the terminal cannot be opened or is not a terminal.
    bool Open(const std::string& path);
    bool Write(std::string_view text);
    ReadResult ReadByte(uint8_t& byte, Clock::time_point deadline);

private:
    int fd_ = -1;
    bool raw_ = false;
    bool signals_ = false;
    termios saved_{};
};

}  // namespace qx
