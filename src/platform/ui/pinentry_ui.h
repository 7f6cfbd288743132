// The pinentry dialog back end: each dialog starts the pinentry program, drives it over
// the Assuan protocol and ends it. The wait box has no pinentry equivalent (pinentry has
// no box without buttons) and is the terminal's wait line instead.
#pragma once

#include <chrono>
#include <string>

#include <qxapp/pin_ui.h>

#include "platform/ui/wait_line.h"

namespace qx {

class PinentryUi : public PinUi {
public:
    struct Options {
        std::string program;   // full path of the pinentry program
        std::string ttyname;   // OPTION ttyname; empty: none sent (graphical pinentry)
        std::string ttytype;   // OPTION ttytype; empty: none sent
        std::string lc_ctype;  // OPTION lc-ctype; empty: none sent
        // The user's time to answer, passed on with SETTIMEOUT so that pinentry gives up
        // by itself and restores the terminal; 0 sends none.
        int pinentry_timeout_seconds = 0;
        // Our own limit for any answer; past it the program is killed.
        std::chrono::milliseconds read_timeout{std::chrono::seconds(125)};
        int wait_fd = 2;  // where the wait line goes
    };

    // Options taken from the process: the controlling terminal, $TERM, the locale and
    // QXAPP_PIN_TIMEOUT.
    static Options OptionsFromEnvironment(const std::string& program);

    explicit PinentryUi(Options options);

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

// The PIN dialogs' answer timeout: QXAPP_PIN_TIMEOUT in seconds (1..86400), else 120.
int PinTimeoutSeconds();

}  // namespace qx
