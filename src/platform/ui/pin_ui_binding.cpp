/*
 * Keeps the process-wide PIN dialog back end. A back end bound through BindPinUi takes precedence;
 * otherwise CurrentPinUi builds a default from the environment on first use and keeps it until a
 * null binding drops it. g_mutex guards both pointers, so binding and lookup may come from any
 * thread, and the default is built at most once between resets.
 */
#include "platform/ui/pin_ui_binding.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/ui/child_process.h"
#include "platform/ui/none_ui.h"
#include "platform/ui/pinentry_ui.h"
#include "platform/ui/tty_ui.h"

namespace qx {
namespace {

std::mutex g_mutex;
std::shared_ptr<PinUi> g_bound;
std::shared_ptr<PinUi> g_default;

bool TerminalAvailable() {
    // O_NOCTTY lets the probe open the terminal without making it the controlling terminal; the
    // descriptor is closed at once.
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

PinUiKind ChoosePinUi(const char* setting, bool pinentry_found, bool terminal_available) {
    std::string_view s = setting ? setting : "";
    if (s == "pinentry") return PinUiKind::kPinentry;
    if (s == "tty") return PinUiKind::kTty;
    if (!s.empty()) return PinUiKind::kNone;  // "none", or a value we do not know
    // Only an unset or empty setting reaches here. With a null setting, a pinentry found and a
    // terminal present, the answer is kPinentry; with no pinentry but a terminal, it is kTty.
    if (pinentry_found) return PinUiKind::kPinentry;
    if (terminal_available) return PinUiKind::kTty;
    return PinUiKind::kNone;
}

std::string FindPinentryProgram() {
    if (const char* env = std::getenv("PINENTRY"); env && *env) {
        if (std::string path = FindExecutable(env); !path.empty()) return path;
    }
    for (const char* name : {"pinentry", "pinentry-curses", "pinentry-tty"}) {
        if (std::string path = FindExecutable(name); !path.empty()) return path;
    }
    return {};
}

std::shared_ptr<PinUi> MakeDefaultPinUi() {
    const char* setting = std::getenv("QXAPP_PIN_UI");
    std::string program;
    bool terminal = false;
    // The pinentry search runs only when pinentry could be chosen. The terminal is probed only for
    // an unset or empty setting, since an explicit "tty" or "pinentry" ignores it.
    if (setting == nullptr || *setting == '\0' || std::string_view(setting) == "pinentry")
        program = FindPinentryProgram();
    if (setting == nullptr || *setting == '\0') terminal = TerminalAvailable();
    switch (ChoosePinUi(setting, !program.empty(), terminal)) {
        case PinUiKind::kPinentry:
            // Asked for explicitly but not installed: the dialogs fail, i.e. cancel.
            if (program.empty()) return std::make_shared<NoneUi>();
            return std::make_shared<PinentryUi>(PinentryUi::OptionsFromEnvironment(program));
        case PinUiKind::kTty:
            return std::make_shared<TtyUi>(TtyUi::OptionsFromEnvironment());
        case PinUiKind::kNone:
            break;
    }
    return std::make_shared<NoneUi>();
}

void BindPinUi(std::shared_ptr<PinUi> ui) {
    std::lock_guard lock(g_mutex);
    g_bound = std::move(ui);
    // Dropping the default as well means the next lookup builds a fresh default.
    if (!g_bound) g_default.reset();  // read the configuration again on next use
}

std::shared_ptr<PinUi> CreateNoneUi() { return std::make_shared<NoneUi>(); }

std::shared_ptr<PinUi> CurrentPinUi() {
    std::lock_guard lock(g_mutex);
    if (g_bound) return g_bound;
    // Built under the lock, so concurrent first callers share one default instead of each building
    // their own.
    if (!g_default) g_default = MakeDefaultPinUi();
    return g_default;
}

}  // namespace qx
