// The terminal form of the wait box: one line of text on a terminal, erased again when
// the box closes. On anything that is not a terminal nothing is written (a service's
// log is no place for a progress box).
#pragma once

#include <string>

namespace qx {

class WaitLine {
public:
    explicit WaitLine(int fd = 2) : fd_(fd) {}
    void Show(const std::string& text);
    void Close();

private:
    int fd_;
    bool shown_ = false;
};

}  // namespace qx
