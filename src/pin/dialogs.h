// The module's dialogs: the one-PIN prompt, the two-PIN issuance prompt, the PIN error
// message box and the key-generation wait box. They show through the process-wide
// dialog back end (qx::BindPinUi; pinentry, terminal or none by default).
#pragma once

#include <cstdint>
#include <string>

namespace qx {

/// Asks for one PIN (caption "PIN", text "请输入初始化 PIN:").
/// @param out     receives the typed PIN, transformed (Transform_Pin); at least 16 bytes.
/// @param length  receives its length (0..16).
/// @return 1 after OK; 2 after Cancel, and also when the back end fails or misbehaves,
///         when `out` or `length` is null (no dialog then), or when the back end hands
///         back more than 16 bytes. On 2, `out` and `*length` are left untouched.
int32_t Ask_Pin(uint8_t* out, int16_t* length);

/// Asks for the administrator PIN and the user PIN together (caption "PIN", text
/// "请输入 PIN:", labels "管理员PIN" and "用户PIN").
/// @return 1 after OK, both outputs filled and transformed as in Ask_Pin (each buffer at
///         least 16 bytes); 0 after Cancel or close, on failure or null arguments, with
///         every output left untouched.
int32_t Ask_TwoPins(uint8_t* admin_out, int16_t* admin_length, uint8_t* user_out,
                    int16_t* user_length);

/// The error box of the PIN services: OK and Cancel buttons.
/// @return 1 = OK, 2 = Cancel; a failing back end counts as Cancel.
int32_t Show_MessageBox(const std::string& caption, const std::string& text);

/// Shows "正在申请密钥对，请等待........." until Close_WaitBox. Returns at once. While a
/// wait box is up, another Show_WaitBox does nothing.
void Show_WaitBox();

/// Closes the wait box, on the back end that showed it. Without one, does nothing.
void Close_WaitBox();

}  // namespace qx
