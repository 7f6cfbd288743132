// The process-wide dialog back end that the PIN dialogs go through.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <qxapp/pin_ui.h>

namespace qx {

// CurrentPinUi and CreateNoneUi are public: <qxapp/pin_ui.h>.

enum class PinUiKind { kPinentry, kTty, kNone };

/// The default rule. `setting` is QXAPP_PIN_UI (null when unset): "pinentry", "tty" or
/// "none" choose directly; unset or empty picks pinentry when a program was found, else
/// the terminal when one can be opened, else none. A value we do not know gives none:
/// a mistyped setting on a service must not start prompting.
PinUiKind ChoosePinUi(const char* setting, bool pinentry_found, bool terminal_available);

/// The pinentry program to use: $PINENTRY if it names an executable (a path, or a name
/// looked up in $PATH), else the first of pinentry, pinentry-curses, pinentry-tty in
/// $PATH. Empty when there is none.
std::string FindPinentryProgram();

/// The back end the environment asks for (QXAPP_PIN_UI, PINENTRY, PATH, /dev/tty).
std::shared_ptr<PinUi> MakeDefaultPinUi();

}  // namespace qx
