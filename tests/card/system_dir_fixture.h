// A private system directory for one test: QXAPP_SYSCONFDIR points at a fresh temporary
// directory for the test's lifetime, and an inotify watch tells whether a file in it was
// opened.
#pragma once

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/bytes.h"

namespace qx::testing {

class TempSystemDir {
public:
    TempSystemDir() {
        if (const char* old = std::getenv("QXAPP_SYSCONFDIR")) old_ = old;
        std::string templ = (std::filesystem::temp_directory_path() / "qxcfgXXXXXX").string();
        if (!::mkdtemp(templ.data())) ADD_FAILURE() << "mkdtemp failed";
        dir_ = templ;
        ::setenv("QXAPP_SYSCONFDIR", dir_.c_str(), 1);
        watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch_ < 0 || ::inotify_add_watch(watch_, dir_.c_str(), IN_OPEN) < 0)
            ADD_FAILURE() << "inotify unavailable";
    }
    ~TempSystemDir() {
        if (watch_ >= 0) ::close(watch_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        if (old_) ::setenv("QXAPP_SYSCONFDIR", old_->c_str(), 1);
        else ::unsetenv("QXAPP_SYSCONFDIR");
    }
    TempSystemDir(const TempSystemDir&) = delete;
    TempSystemDir& operator=(const TempSystemDir&) = delete;

    const std::string& path() const { return dir_; }
    std::string File(const std::string& name) const { return dir_ + "/" + name; }

    // Writes a file; the test's own opening of it is not reported by Opened().
    void Write(const std::string& name, ByteView content, mode_t mode = 0600) {
        {
            std::ofstream f(File(name), std::ios::binary | std::ios::trunc);
            f.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        }
        ::chmod(File(name).c_str(), mode);
        Opened(name);
    }

    // True if `name` was opened since the last call (consumes the events seen so far).
    bool Opened(const std::string& name) {
        bool seen = false;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(watch_, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buffer + i);
                if (ev->len > 0 && name == ev->name) seen = true;
                i += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
        return seen;
    }

private:
    std::optional<std::string> old_;
    std::string dir_;
    int watch_ = -1;
};

}  // namespace qx::testing
