#include "pin/dialogs.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "pin/pin_transform.h"
#include "platform/ui/pin_ui_binding.h"
#include "platform/ui/secure_string.h"
#include "session/card_transaction.h"

namespace qx {
namespace {

constexpr size_t kMaxPin = 16;
constexpr char kCaption[] = "PIN";
constexpr char kOnePinText[] = "请输入初始化 PIN:";
constexpr char kTwoPinText[] = "请输入 PIN:";
constexpr char kAdminLabel[] = "管理员PIN";
constexpr char kUserLabel[] = "用户PIN";
constexpr char kWaitText[] = "正在申请密钥对，请等待.........";

// One dialog at a time in the process; recursive so that a back end of an application's
// own may itself show one of ours.
std::recursive_mutex g_dialog_mutex;

std::mutex g_wait_mutex;
std::shared_ptr<PinUi> g_wait_ui;  // the back end showing the wait box, if any

// What an edit control limited to 16 characters can hand back: at most 16 bytes and no
// NUL (the PIN text used to travel zero-terminated, so a NUL would cut it short).
bool Acceptable(const std::string& pin) {
    return pin.size() <= kMaxPin && pin.find('\0') == std::string::npos;
}

void Deliver(const std::string& pin, uint8_t* out, int16_t* length) {
    std::memcpy(out, pin.data(), pin.size());
    Transform_Pin(out, static_cast<int32_t>(pin.size()));
    *length = static_cast<int16_t>(pin.size());
}

}  // namespace

int32_t Ask_Pin(uint8_t* out, int16_t* length) {
    if (out == nullptr || length == nullptr) return 2;
    std::lock_guard lock(g_dialog_mutex);
    TransactionPause pause;  // nobody waits for a person to type with the card held
    std::string pin = PinString();
    StringWiper wipe(pin);
    int result = 2;
    try {
        result = CurrentPinUi()->PromptPin(kCaption, kOnePinText, pin);
    } catch (...) {
        return 2;
    }
    if (result != 1 || !Acceptable(pin)) return 2;
    Deliver(pin, out, length);
    return 1;
}

int32_t Ask_TwoPins(uint8_t* admin_out, int16_t* admin_length, uint8_t* user_out,
                    int16_t* user_length) {
    if (!admin_out || !admin_length || !user_out || !user_length) return 0;
    std::lock_guard lock(g_dialog_mutex);
    TransactionPause pause;
    std::string admin = PinString();
    std::string user = PinString();
    StringWiper wipe_admin(admin);
    StringWiper wipe_user(user);
    int result = 0;
    try {
        result = CurrentPinUi()->PromptTwoPins(kCaption, kTwoPinText, kAdminLabel, kUserLabel,
                                               admin, user);
    } catch (...) {
        return 0;
    }
    if (result != 1 || !Acceptable(admin) || !Acceptable(user)) return 0;
    Deliver(admin, admin_out, admin_length);
    Deliver(user, user_out, user_length);
    return 1;
}

int32_t Show_MessageBox(const std::string& caption, const std::string& text) {
    std::lock_guard lock(g_dialog_mutex);
    TransactionPause pause;
    try {
        return CurrentPinUi()->ShowMessage(caption, text) == 1 ? 1 : 2;
    } catch (...) {
        return 2;
    }
}

void Show_WaitBox() {
    std::lock_guard lock(g_wait_mutex);
    if (g_wait_ui) return;
    try {
        auto ui = CurrentPinUi();
        ui->ShowWait(kWaitText);
        g_wait_ui = std::move(ui);
    } catch (...) {
    }
}

void Close_WaitBox() {
    std::lock_guard lock(g_wait_mutex);
    if (!g_wait_ui) return;
    auto ui = std::move(g_wait_ui);
    g_wait_ui.reset();
    try {
        ui->CloseWait();
    } catch (...) {
    }
}

}  // namespace qx
