// Where qxtool gets PINs: the PIN dialog (the library's configured back end), a file
// (--pin-file F, one PIN a line; "-" is standard input) or the environment (--pin-env).
// Never the command line, where every user of the machine can read them. PINs are
// held in SecureBytes and wiped when dropped.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <qxapp/pin_ui.h>

#include "common/bytes.h"

namespace qx::tool {

inline constexpr const char* kAdminPinVar = "QXTOOL_ADMIN_PIN";
inline constexpr const char* kUserPinVar = "QXTOOL_USER_PIN";
inline constexpr const char* kNewPinVar = "QXTOOL_NEW_PIN";

/// Copies the QXTOOL_*_PIN variables into wiped storage and removes them from the
/// environment, so no child process (a pinentry program) inherits them. Call first.
void CaptureEnvironmentPins();

/// An option on the command line that would carry a PIN (--pin, --admin-pin, ...):
/// its text, or empty when there is none. Such options do not exist; this gives a
/// clear refusal instead of a parser's "not expected".
std::string PinArgumentOnCommandLine(int argc, const char* const* argv);

struct PinOptions {
    std::string file;
    bool env = false;
    bool from_dialog() const { return file.empty() && !env; }
};

/// Adds --pin-file and --pin-env to a command. `what` describes the PINs expected, in
/// order, for --help (e.g. "administrator PIN, then user PIN").
void AddPinOptions(CLI::App* command, PinOptions& options, const std::string& what);

/// One PIN to read from a file line or an environment variable.
struct PinSlot {
    const char* label;     // "administrator PIN", for messages
    const char* variable;  // environment variable for --pin-env
};

/// Reads one PIN per slot from the file (line i for slot i) or the environment. Each
/// must be 1 to 16 bytes. On failure prints why and returns nothing.
std::optional<std::vector<SecureBytes>> ReadPins(const PinOptions& options, const std::vector<PinSlot>& slots);

/// The administrator PIN and a user PIN: from the two-PIN dialog (Ask_TwoPins through
/// the configured back end), or the file's two lines, or QXTOOL_ADMIN_PIN and
/// QXTOOL_USER_PIN. On failure prints why and returns nothing.
std::optional<std::pair<SecureBytes, SecureBytes>> ReadAdminAndUserPins(const PinOptions& options,
                                                                        const char* user_label);

/// Moves a PIN out of a std::string (as a dialog hands it over) and wipes the string.
SecureBytes TakePin(std::string& text);

/// True (after a message) when the PIN is not 1 to 16 bytes.
bool BadPinLength(const SecureBytes& pin, const std::string& label);

/// A dialog back end that answers the first PIN prompt with a PIN read beforehand and
/// cancels everything else, so the library's own VerifyPin takes a PIN from a file or
/// the environment without showing anything.
class PresetPinUi final : public PinUi {
public:
    explicit PresetPinUi(SecureBytes pin) : pin_(std::move(pin)) {}
    int PromptPin(const std::string& title, const std::string& text, std::string& pin) override;
    int PromptTwoPins(const std::string&, const std::string&, const std::string&, const std::string&, std::string&,
                      std::string&) override {
        return 0;
    }
    int ShowMessage(const std::string&, const std::string&) override { return 2; }
    void ShowWait(const std::string&) override {}
    void CloseWait() override {}

private:
    SecureBytes pin_;
    bool used_ = false;
};

/// Binds a PresetPinUi for the given user PIN while it lives (nothing when `options`
/// choose the dialog); restores the configured back end afterwards.
class ScopedPinSource {
public:
    /// False (after a message) when the PIN could not be read.
    bool Open(const PinOptions& options);
    ~ScopedPinSource();

private:
    bool bound_ = false;
};

}  // namespace qx::tool
