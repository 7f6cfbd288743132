/// @file pin_ui.h
/// The PIN dialog interface. The library's PIN prompts, the two-PIN issuance prompt,
/// the error message box and the key-generation wait box all go through one
/// process-wide PinUi. Back ends: pinentry, terminal, none (see QXAPP_PIN_UI).
#pragma once

#include <memory>
#include <string>

namespace qx {

class PinUi {
public:
    virtual ~PinUi() = default;
    // One PIN as typed (at most 16 bytes, not transformed). 1 = OK, 2 = Cancel.
    virtual int PromptPin(const std::string& title, const std::string& text, std::string& pin) = 0;
    // Administrator PIN, then user PIN, as typed. 1 = OK, 0 = Cancel or closed.
    virtual int PromptTwoPins(const std::string& title, const std::string& text,
                              const std::string& admin_label, const std::string& user_label,
                              std::string& admin_pin, std::string& user_pin) = 0;
    // Error box with OK and Cancel. 1 = OK, 2 = Cancel.
    virtual int ShowMessage(const std::string& caption, const std::string& text) = 0;
    virtual void ShowWait(const std::string& text) = 0;
    virtual void CloseWait() = 0;
};

// Replaces the process-wide dialog back end; nullptr returns to the configured default.
void BindPinUi(std::shared_ptr<PinUi> ui);

}  // namespace qx
