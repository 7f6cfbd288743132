/// @file pin_ui.h
/// The PIN dialog interface. The library's PIN prompts, the two-PIN issuance prompt,
/// the error message box and the key-generation wait box all go through one
/// process-wide PinUi. Back ends: pinentry, terminal, none (see QXAPP_PIN_UI).
#pragma once

#include <cstddef>
#include <cstdint>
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

/// The longest PIN the library, its dialogs and the card take, in bytes as typed.
constexpr size_t kMaxPinLength = 16;

/// The bound back end, or else the configured default (QXAPP_PIN_UI: pinentry, tty or
/// none; made on first use and again after BindPinUi(nullptr)). Never null.
std::shared_ptr<PinUi> CurrentPinUi();
/// A back end for services without a user: every dialog is cancelled at once.
std::shared_ptr<PinUi> CreateNoneUi();

/// The library's own two-PIN dialog, as card issuance asks for the PINs: administrator
/// PIN and user PIN together (caption "PIN", text "请输入 PIN:", labels "管理员PIN" and
/// "用户PIN"), through the current back end.
/// @return 1 after OK, both outputs filled and transformed (every byte whose lowest bit
///         is 1 gets its highest bit set; each buffer at least kMaxPinLength bytes); 0
///         after Cancel or close, on failure or null arguments, with every output left
///         untouched.
int32_t Ask_TwoPins(uint8_t* admin_out, int16_t* admin_length, uint8_t* user_out,
                    int16_t* user_length);

}  // namespace qx
