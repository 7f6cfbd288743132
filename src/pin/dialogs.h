// The module's dialogs: the one-PIN prompt, the two-PIN issuance prompt, the PIN error
// message box and the key-generation wait box. They show through the process-wide
// dialog back end (qx::BindPinUi; pinentry, terminal or none by default).
#pragma once

#include <cstdint>
#include <string>

#include <qxapp/pin_ui.h>

namespace qx {

/// Asks for one PIN (caption "PIN", text "请输入初始化 PIN:").
/// @param out     receives the typed PIN, transformed (Transform_Pin); at least 16 bytes.
/// @param length  receives its length (0..16).
/// @return 1 after OK; 2 after Cancel, and also when the back end fails or misbehaves,
///         when `out` or `length` is null (no dialog then), or when the back end hands
///         back more than 16 bytes. On 2, `out` and `*length` are left untouched.
int32_t Ask_Pin(uint8_t* out, int16_t* length);

// Ask_TwoPins, the two-PIN issuance prompt, is public: <qxapp/pin_ui.h>.

/// The error box of the PIN services: OK and Cancel buttons.
/// @return 1 = OK, 2 = Cancel; a failing back end counts as Cancel.
int32_t Show_MessageBox(const std::string& caption, const std::string& text);

/// Shows "正在申请密钥对，请等待........." until Close_WaitBox. Returns at once. While a
/// wait box is up, another Show_WaitBox does nothing.
void Show_WaitBox();

/// Closes the wait box, on the back end that showed it. Without one, does nothing.
void Close_WaitBox();

}  // namespace qx
