// A pseudo-terminal for driving the terminal dialogs and real pinentry programs as a user
// would: read what they draw on the master side, type keys into it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace qx::testing {

class Pty {
public:
    Pty();  // 24 x 80; check ok()
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool ok() const { return master_ >= 0 && slave_ >= 0; }
    const std::string& slave_name() const { return slave_name_; }
    int slave_fd() const { return slave_; }

    // Waits until `text` shows up in the output after the previous match; true if it did.
    bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void Type(std::string_view keys);
    // Everything drawn so far (after draining what is pending).
    const std::string& output();
    // Everything drawn after the previous match.
    std::string unmatched();
    // Hangs up the terminal: the program on the slave side sees EOF or EIO.
    void HangUp();

private:
    void Drain(int timeout_ms);

    int master_ = -1;
    int slave_ = -1;
    std::string slave_name_;
    std::string output_;
    size_t mark_ = 0;
};

// Live or zombie processes whose parent is this process.
std::vector<pid_t> ChildProcesses();

// A directory removed with its contents at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    // Writes an executable file and returns its path.
    std::string WriteScript(const std::string& name, const std::string& body) const;
    std::string Read(const std::string& name) const;

private:
    std::string path_;
};

}  // namespace qx::testing
