#include "platform/ui/wait_line.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/ui/ui_text.h"

namespace qx {
namespace {

void WriteAll(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        s.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void WaitLine::Show(const std::string& text) {
    if (shown_ || fd_ < 0 || !::isatty(fd_)) return;
    // No newline: the cursor stays on this line, so closing can return to its start
    // and erase it.
    std::string line = DisplayText(text);
    for (char& c : line) {
        if (c == '\n') c = ' ';
    }
    WriteAll(fd_, line);
    shown_ = true;
}

void WaitLine::Close() {
    if (!shown_) return;
    WriteAll(fd_, "\r\x1b[K");
    shown_ = false;
}

}  // namespace qx
