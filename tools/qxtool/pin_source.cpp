/*
 * Supplies PINs without ever taking them from the command line. Environment PINs are captured once
 * at start-up into a process-wide map and then unset. --pin-file reads a small bounded file, or
 * standard input, and splits it into lines, while the dialog path asks through Ask_TwoPins or a
 * PinUi. ReadPins serves the file and environment sources and checks both the number and the
 * length of the PINs. ScopedPinSource binds a PresetPinUi holding such a PIN for its own lifetime,
 * so a library call that prompts receives that PIN once. CaptureEnvironmentPins must run before
 * any --pin-env read.
 */
#include "pin_source.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sys/stat.h>

#include <openssl/crypto.h>

#include "tool.h"

namespace qx::tool {
namespace {

// A PIN file is a few short lines; anything much larger is the wrong file.
constexpr size_t kMaxPinFile = 4096;

std::map<std::string, SecureBytes>& CapturedPins() {
    // A function-local static, created on first use and shared by every caller for the rest of the
    // process.
    static std::map<std::string, SecureBytes> pins;
    return pins;
}

SecureBytes SecretFrom(std::string_view text) {
    return SecureBytes(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::optional<SecureBytes> ReadPinFile(const std::string& path) {
    const bool from_stdin = path == "-";
    FILE* f = from_stdin ? stdin : std::fopen(path.c_str(), "rb");
    if (!f) {
        Error("cannot read the PIN file " + path);
        return std::nullopt;
    }
    struct stat st{};
    // Only regular files get the permission check. Any group or other bit triggers the warning,
    // but the file is still read.
    if (!from_stdin && ::fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
        std::cerr << "qxtool: warning: the PIN file " << path << " can be read by other users (chmod 600 it)\n";
    // One byte more than the limit is read, so a file of exactly kMaxPinFile bytes is accepted and
    // a larger one shows up as n exceeding it.
    SecureBytes content(kMaxPinFile + 1);
    const size_t n = std::fread(content.data(), 1, content.size(), f);
    // Standard input is left open; only a file this function opened is closed.
    if (!from_stdin) std::fclose(f);
    if (n > kMaxPinFile) {
        Error("the PIN file " + path + " is too large to hold PINs");
        return std::nullopt;
    }
    content.resize(n);
    return content;
}

// Splits at '\n' (dropping a '\r' before it); a final newline does not start a line.
std::vector<SecureBytes> Lines(const SecureBytes& content) {
    std::vector<SecureBytes> lines;
    SecureBytes line;
    for (size_t i = 0; i < content.size(); ++i) {
        if (content[i] != '\n') {
            line.push_back(content[i]);
            continue;
        }
        if (!line.empty() && line[line.size() - 1] == '\r') line.resize(line.size() - 1);
        lines.push_back(std::move(line));
        line = SecureBytes();
    }
    // A last line without a newline still counts. An empty line in the middle is kept and later
    // fails BadPinLength.
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

}  // namespace

void CaptureEnvironmentPins() {
    for (const char* name : {kAdminPinVar, kUserPinVar, kNewPinVar}) {
        if (const char* value = std::getenv(name)) {
            // The value is copied into the map and then removed from the environment.
            CapturedPins()[name] = SecretFrom(value);
            ::unsetenv(name);
        }
    }
}

std::string PinArgumentOnCommandLine(int argc, const char* const* argv) {
    static constexpr std::string_view kRefused[] = {"--pin", "--admin-pin", "--user-pin", "--new-pin",
                                                    "--old-pin", "--so-pin"};
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Arguments after "--" are not options, so the scan stops there.
        if (arg == "--") break;
        // Cutting at the first '=' makes "--pin=1234" match as well as "--pin".
        const std::string_view name = arg.substr(0, arg.find('='));
        for (std::string_view refused : kRefused)
            if (name == refused) return std::string(name);
    }
    return {};
}

void AddPinOptions(CLI::App* command, PinOptions& options, const std::string& what) {
    auto* file = command->add_option("--pin-file", options.file,
                                     "Read the PINs from this file, one a line (" + what +
                                         "); - reads standard input");
    auto* env = command->add_flag("--pin-env", options.env,
                                  "Read the PINs from the environment (" + what + ")");
    file->excludes(env);
}

std::optional<std::vector<SecureBytes>> ReadPins(const PinOptions& options, const std::vector<PinSlot>& slots) {
    std::vector<SecureBytes> pins;
    if (options.env) {
        for (const PinSlot& slot : slots) {
            auto it = CapturedPins().find(slot.variable);
            if (it == CapturedPins().end()) {
                Error(std::string(slot.variable) + " is not set (--pin-env reads the " + slot.label + " from it)");
                return std::nullopt;
            }
            // The captured value is copied, so it stays available for a later ReadPins in the same
            // run.
            pins.push_back(it->second);
        }
    } else {
        std::optional<SecureBytes> content = ReadPinFile(options.file);
        if (!content) return std::nullopt;
        pins = Lines(*content);
        // The number of lines must match the number of slots exactly; a missing line and an extra
        // line are both refused.
        if (pins.size() != slots.size()) {
            std::string expected;
            for (const PinSlot& slot : slots) expected += (expected.empty() ? "" : ", then ") + std::string(slot.label);
            Error("the PIN file " + options.file + " has " + std::to_string(pins.size()) + " line(s); expected " +
                  std::to_string(slots.size()) + ": " + expected);
            return std::nullopt;
        }
    }
    for (size_t i = 0; i < slots.size(); ++i)
        if (BadPinLength(pins[i], slots[i].label)) return std::nullopt;
    return pins;
}

SecureBytes TakePin(std::string& text) {
    SecureBytes pin = SecretFrom(text);
    // The std::string's bytes are overwritten before clearing, so the PIN survives only in the
    // returned SecureBytes.
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
    return pin;
}

std::optional<std::pair<SecureBytes, SecureBytes>> ReadAdminAndUserPins(const PinOptions& o, const char* user_label) {
    if (!o.from_dialog()) {
        auto pins = ReadPins(o, {{"administrator PIN", kAdminPinVar}, {user_label, kUserPinVar}});
        if (!pins) return std::nullopt;
        return std::pair{std::move((*pins)[0]), std::move((*pins)[1])};
    }
    SecureBytes admin(16), user(16);
    int16_t admin_length = 0, user_length = 0;
    if (Ask_TwoPins(admin.data(), &admin_length, user.data(), &user_length) != 1) {
        Error("PIN entry cancelled or no PIN dialog available (QXAPP_PIN_UI); scripts use --pin-file or --pin-env");
        return std::nullopt;
    }
    admin.resize(static_cast<size_t>(admin_length));
    user.resize(static_cast<size_t>(user_length));
    if (BadPinLength(admin, "administrator PIN") || BadPinLength(user, user_label)) return std::nullopt;
    return std::pair{std::move(admin), std::move(user)};
}

bool BadPinLength(const SecureBytes& pin, const std::string& label) {
    // Empty PINs and PINs over kMaxPinLength are both refused.
    if (!pin.empty() && pin.size() <= kMaxPinLength) return false;
    Error("the " + label + " must be 1 to 16 characters (got " + std::to_string(pin.size()) + ")");
    return true;
}

int PresetPinUi::PromptPin(const std::string&, const std::string&, std::string& pin) {
    // Once only: VerifyPin asks again after a wrong PIN, and the same PIN would only
    // use up another try.
    if (used_) return 2;
    used_ = true;
    pin.assign(reinterpret_cast<const char*>(pin_.data()), pin_.size());
    // The stored PIN is cleared once it has been handed over.
    pin_.clear();
    return 1;
}

bool ScopedPinSource::Open(const PinOptions& options) {
    // On the dialog path nothing is bound, so the destructor leaves any existing binding alone.
    if (options.from_dialog()) return true;
    auto pins = ReadPins(options, {{"user PIN", kUserPinVar}});
    if (!pins) return false;
    BindPinUi(std::make_shared<PresetPinUi>(std::move((*pins)[0])));
    bound_ = true;
    return true;
}

ScopedPinSource::~ScopedPinSource() {
    // Unbinds only what Open bound.
    if (bound_) BindPinUi(nullptr);
}

}  // namespace qx::tool
