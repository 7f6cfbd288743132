// Line editing for a PIN typed on a terminal with echo off: at most `max` bytes (a
// character that would not fit whole is refused, as an edit control with a length limit
// refuses the 17th character), backspace removes a whole UTF-8 character, Ctrl-U clears
// the line, Enter accepts, Ctrl-C and Ctrl-D cancel. Escape sequences (arrow and
// function keys) are dropped rather than read as PIN characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qx {

class PinLineEditor {
public:
    enum class Event { kContinue, kRefused, kAccept, kCancel };

    // `pin` receives the bytes; it should have capacity for `max` bytes already, so that
    // it never reallocates and leaves a copy of the PIN behind.
    PinLineEditor(std::string& pin, size_t max) : pin_(pin), max_(max) {}

    Event Feed(uint8_t byte);

private:
    enum class Escape { kNone, kStart, kCsi, kOneMore };

    void EraseLastCharacter();

    std::string& pin_;
    size_t max_;
    size_t continuation_ = 0;  // bytes still to come of the character being taken
    size_t skip_ = 0;          // bytes still to drop of a refused character
    Escape escape_ = Escape::kNone;
};

}  // namespace qx
