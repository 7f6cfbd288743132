// The terminal dialog back end: prompts on the controlling terminal (/dev/tty) with echo
// off, at most 16 bytes per PIN, the message box as a question answered with one key, and
// the wait box as a line on stderr.
#pragma once

#include <chrono>
#include <string>

#include <qxapp/pin_ui.h>

#include "platform/ui/wait_line.h"

namespace qx {

class TtyUi : public PinUi {
public:
    struct Options {
        std::string tty_path = "/dev/tty";
        int wait_fd = 2;
        // Unanswered this long, a dialog counts as cancelled.
        std::chrono::milliseconds timeout{std::chrono::seconds(120)};
    };

    static Options OptionsFromEnvironment();

    explicit TtyUi(Options options);

    int PromptPin(const std::string& title, const std::string& text, std::string& pin) override;
    int PromptTwoPins(const std::string& title, const std::string& text,
                      const std::string& admin_label, const std::string& user_label,
                      std::string& admin_pin, std::string& user_pin) override;
    int ShowMessage(const std::string& caption, const std::string& text) override;
    void ShowWait(const std::string& text) override;
    void CloseWait() override;

private:
    Options options_;
    WaitLine wait_;
};

}  // namespace qx
