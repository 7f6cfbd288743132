/*
 * Turns raw terminal bytes into an edited PIN, one byte per Feed call. escape_ swallows ESC
 * sequences, and continuation_ counts the UTF-8 bytes still owed by the current character. skip_
 * drops the rest of a character refused for length.
 */
#include "platform/ui/pin_line_editor.h"

#include <openssl/crypto.h>

#include "platform/ui/ui_text.h"

namespace qx {

// Pops and zeroes bytes up to and including the last lead byte, so one whole character goes. For
// "aé" (61 C3 A9), it removes A9, then C3.
void PinLineEditor::EraseLastCharacter() {
    while (!pin_.empty()) {
        const bool lead = !IsUtf8Continuation(static_cast<uint8_t>(pin_.back()));
        pin_.back() = 0;
        pin_.pop_back();
        if (lead) break;
    }
}

PinLineEditor::Event PinLineEditor::Feed(uint8_t b) {
    // ESC [ ... final, ESC O x, ESC x
    switch (escape_) {
        // ESC followed by any byte other than '[' or 'O' swallows that one byte.
        case Escape::kStart:
            escape_ = b == '[' ? Escape::kCsi : b == 'O' ? Escape::kOneMore : Escape::kNone;
            return Event::kContinue;
        // A CSI sequence ends at a final byte between 0x40 and 0x7E. For example, up-arrow "ESC [
        // A" is three bytes, all ignored.
        case Escape::kCsi:
            if (b >= 0x40 && b <= 0x7E) escape_ = Escape::kNone;
            return Event::kContinue;
        case Escape::kOneMore:
            escape_ = Escape::kNone;
            return Event::kContinue;
        case Escape::kNone:
            break;
    }
    if (IsUtf8Continuation(b)) {
        if (skip_ > 0) {
            --skip_;
            return Event::kContinue;
        }
        if (continuation_ > 0) {
            --continuation_;
            pin_.push_back(static_cast<char>(b));
            return Event::kContinue;
        }
        // A stray continuation byte is taken as a character of its own (below).
    }
    // A byte that is not a continuation ends any skipping and any unfinished character.
    skip_ = 0;
    if (continuation_ > 0) {  // the previous character was cut short: drop it
        EraseLastCharacter();
        continuation_ = 0;
    }

    switch (b) {
        case '\r':
        case '\n':
            return Event::kAccept;
        case 0x03:  // Ctrl-C
        case 0x04:  // Ctrl-D
            return Event::kCancel;
        case 0x1B:
            escape_ = Escape::kStart;
            return Event::kContinue;
        case 0x7F:
        case 0x08:  // backspace: one whole character
            EraseLastCharacter();
            return Event::kContinue;
        case 0x15:  // Ctrl-U
            OPENSSL_cleanse(pin_.data(), pin_.size());
            pin_.clear();
            return Event::kContinue;
        default:
            break;
    }
    if (b < 0x20) return Event::kContinue;  // other control keys do nothing

    const size_t n = IsUtf8Continuation(b) ? 1 : Utf8SequenceLength(b);
    // max_ counts bytes. With max_ 4 and 3 bytes held, a lead byte needing 2 is refused, and skip_
    // then drops its continuation byte.
    if (pin_.size() + n > max_) {
        skip_ = n - 1;
        return Event::kRefused;
    }
    pin_.push_back(static_cast<char>(b));
    continuation_ = n - 1;
    return Event::kContinue;
}

}  // namespace qx
