/*
 * Runs the PIN dialogs on the terminal. Each call opens its own TtySession, writes a header of
 * title and text, and reads single bytes until an answer arrives or the deadline set from the
 * timeout passes. ReadPin feeds bytes to PinLineEditor, which builds the PIN in a reserved buffer
 * that StringWiper wipes on every exit. Only an accepted PIN is copied into the caller's string.
 * Single-PIN and message dialogs return 1 for OK and 2 otherwise; the two-PIN dialog returns 1 or
 * 0.
 */
#include "platform/ui/tty_ui.h"

#include <openssl/crypto.h>

#include <qxapp/pin_ui.h>

#include "platform/ui/pin_line_editor.h"
#include "platform/ui/pinentry_ui.h"
#include "platform/ui/secure_string.h"
#include "platform/ui/tty_session.h"
#include "platform/ui/ui_text.h"

namespace qx {
namespace {


// Reads one PIN after `prompt`. True on Enter; false on cancel, EOF, timeout or error.
bool ReadPin(TtySession& tty, const std::string& prompt, std::string& out,
             std::chrono::milliseconds timeout) {
    if (!tty.Write(prompt)) return false;
    // Reserved room of 64 bytes, well above the 16-byte limit, keeps the editor's appends from
    // reallocating and leaving PIN bytes behind.
    std::string typed = PinString();
    StringWiper wipe_typed(typed);
    PinLineEditor editor(typed, qx::kMaxPinLength);
    // One deadline covers the whole PIN, not each key, so slow typing still ends after the
    // configured time.
    const auto deadline = TtySession::Clock::now() + timeout;
    while (true) {
        uint8_t byte = 0;
        auto r = tty.ReadByte(byte, deadline);
        if (r != TtySession::ReadResult::kByte) {
            // With echo off, the cursor is still on the prompt line; the newline moves it off on
            // every failed exit.
            tty.Write("\n");
            return false;
        }
        auto event = editor.Feed(byte);
        // Clears the key's byte from the stack once the editor has taken it.
        OPENSSL_cleanse(&byte, sizeof byte);
        switch (event) {
            case PinLineEditor::Event::kAccept:
                tty.Write("\n");
                // The caller's old contents are wiped over their whole capacity before the new PIN
                // replaces them.
                WipeString(out);
                out.assign(typed);
                return true;
            case PinLineEditor::Event::kCancel:
                tty.Write("\n");
                return false;
            case PinLineEditor::Event::kRefused:
                // A refused character rings the bell, since nothing is echoed that would show the
                // refusal.
                tty.Write("\a");
                break;
            case PinLineEditor::Event::kContinue:
                break;
        }
    }
}

std::string Header(const std::string& title, const std::string& text) {
    return "\n[" + DisplayText(title) + "]\n" + DisplayText(text);
}

}  // namespace

TtyUi::Options TtyUi::OptionsFromEnvironment() {
    Options o;
    o.timeout = std::chrono::seconds(PinTimeoutSeconds());
    return o;
}

TtyUi::TtyUi(Options options) : options_(std::move(options)), wait_(options_.wait_fd) {}

int TtyUi::PromptPin(const std::string& title, const std::string& text, std::string& pin) {
    TtySession tty;
    if (!tty.Open(options_.tty_path)) return 2;
    return ReadPin(tty, Header(title, text) + " ", pin, options_.timeout) ? 1 : 2;
}

int TtyUi::PromptTwoPins(const std::string& title, const std::string& text,
                         const std::string& admin_label, const std::string& user_label,
                         std::string& admin_pin, std::string& user_pin) {
    TtySession tty;
    if (!tty.Open(options_.tty_path)) return 0;
    if (!tty.Write(Header(title, text) + "\n")) return 0;
    if (!ReadPin(tty, admin_label + ": ", admin_pin, options_.timeout)) return 0;
    // A cancelled second PIN wipes the first, so the caller never keeps half a pair.
    if (!ReadPin(tty, user_label + ": ", user_pin, options_.timeout)) {
        WipeString(admin_pin);
        return 0;
    }
    return 1;
}

int TtyUi::ShowMessage(const std::string& caption, const std::string& text) {
    TtySession tty;
    if (!tty.Open(options_.tty_path)) return 2;
    if (!tty.Write(Header(caption, text) + "\n确定 (o) / 取消 (c)? ")) return 2;
    const auto deadline = TtySession::Clock::now() + options_.timeout;
    while (true) {
        uint8_t key = 0;
        if (tty.ReadByte(key, deadline) != TtySession::ReadResult::kByte) {
            tty.Write("\n");
            return 2;
        }
        switch (key) {
            case 'o': case 'O': case 'y': case 'Y': case '\r': case '\n':
                tty.Write("确定\n");
                return 1;
            // 0x03 and 0x04 are Ctrl-C and Ctrl-D arriving as bytes, because TtySession turns
            // keyboard signals off. Any other key rings the bell and waits.
            case 'c': case 'C': case 'n': case 'N': case 0x03: case 0x04:
                tty.Write("取消\n");
                return 2;
            default:
                tty.Write("\a");
        }
    }
}

void TtyUi::ShowWait(const std::string& text) { wait_.Show(text); }

void TtyUi::CloseWait() { wait_.Close(); }

}  // namespace qx
