// pin verify | change | unblock: the user PIN (card key 01), proved, replaced, or reset
// with the administrator PIN (card key 02).
#include <iostream>
#include <memory>

#include <qxapp/smart_key.h>

#include "pin_source.h"
#include "session.h"

namespace qx::tool {
namespace {

// Success prints the status text. Any other status goes to FailPin along with the PIN the
// operation relies on, which is the user PIN unless the caller names another.
int Report(const std::string& what, uint16_t st, const std::string& pin = "user PIN") {
    if (st != kSwSuccess) return FailPin(what, st, pin);
    std::cout << what << ": " << StatusText(st) << "\n";
    return kExitOk;
}

int RunVerify(const Globals& g, const PinOptions& o) {
    // On the dialog path the PIN is requested inside the library, after the card is open.
    if (o.from_dialog()) {
        // The library's own dialogue: prompt, retry messages, PIN cache.
        return WithCard(g, CardNeed::kIssued, [](CSmart_Key& key, const Connection&) {
            return Report("verify user PIN", key.VerifyPin());
        });
    }
    // File or environment PINs are read and length-checked before the card is opened, so a bad PIN
    // file fails without touching the card.
    auto pins = ReadPins(o, {{"user PIN", kUserPinVar}});
    if (!pins) return kExitFailed;
    // The proof VerifyPin makes with a typed PIN, without its dialogue: a script gets the
    // card's own answer (63Cx with the tries left, 6983 when blocked) instead of 9003.
    return WithCard(g, CardNeed::kIssued, [&](CSmart_Key& key, const Connection&) {
        const SecureBytes pin = std::move((*pins)[0]);
        return Report("verify user PIN", key.Verify_MPin(pin.data(), static_cast<uint32_t>(pin.size())));
    });
}

// Asks through the configured dialog back end; false when the user cancels.
bool Prompt(PinUi& ui, const std::string& text, SecureBytes& out) {
    std::string typed;
    // Only an answer of 1 counts as entered. Whatever was typed is still moved out of the
    // std::string by TakePin, which wipes it.
    const int answer = ui.PromptPin("PIN", text, typed);
    out = TakePin(typed);
    return answer == 1;
}

std::optional<std::pair<SecureBytes, SecureBytes>> OldAndNewPins(const PinOptions& o) {
    if (!o.from_dialog()) {
        auto pins = ReadPins(o, {{"current user PIN", kUserPinVar}, {"new user PIN", kNewPinVar}});
        if (!pins) return std::nullopt;
        return std::pair{std::move((*pins)[0]), std::move((*pins)[1])};
    }
    auto ui = CurrentPinUi();
    SecureBytes old_pin, new_pin, again;
    // The || chain stops at the first cancelled prompt, so later prompts are not shown.
    if (!Prompt(*ui, "Current user PIN:", old_pin) || !Prompt(*ui, "New user PIN:", new_pin) ||
        !Prompt(*ui, "New user PIN again:", again)) {
        Error("PIN entry cancelled or no PIN dialog available (QXAPP_PIN_UI); scripts use --pin-file or --pin-env");
        return std::nullopt;
    }
    if (BadPinLength(old_pin, "current user PIN") || BadPinLength(new_pin, "new user PIN")) return std::nullopt;
    // The sizes are compared first, so std::equal never reads past the end of again.
    if (new_pin.view().size() != again.view().size() ||
        !std::equal(new_pin.view().begin(), new_pin.view().end(), again.view().begin())) {
        Error("the two entries of the new user PIN differ; nothing changed");
        return std::nullopt;
    }
    return std::pair{std::move(old_pin), std::move(new_pin)};
}

int RunChange(const Globals& g, const PinOptions& o) {
    auto pins = OldAndNewPins(o);
    // All PINs are gathered, and in dialog mode confirmed, before the card is opened.
    if (!pins) return kExitFailed;
    return WithCard(g, CardNeed::kIssued, [&](CSmart_Key& key, const Connection&) {
        const auto& [old_pin, new_pin] = *pins;
        return Report("change user PIN",
                      key.ChangePin(old_pin.data(), static_cast<uint32_t>(old_pin.size()), new_pin.data(),
                                    static_cast<uint32_t>(new_pin.size())));
    });
}

int RunUnblock(const Globals& g, const PinOptions& o) {
    auto pins = ReadAdminAndUserPins(o, "new user PIN");
    if (!pins) return kExitFailed;
    // L1, administrator PIN, L2, new user PIN.
    SecureBytes input;
    // Each length takes one byte, and BadPinLength has already rejected anything over
    // kMaxPinLength. For example, admin "1234" and user "abcdef" give 04 31 32 33 34 06 61 62 63
    // 64 65 66.
    input.push_back(static_cast<uint8_t>(pins->first.size()));
    input.append(pins->first);
    input.push_back(static_cast<uint8_t>(pins->second.size()));
    input.append(pins->second);
    // The pair is dropped once its bytes have been appended, leaving input as the only holder of
    // the PINs.
    pins.reset();
    return WithCard(g, CardNeed::kIssued, [&](CSmart_Key& key, const Connection&) {
        return Report("unblock user PIN", key.UnBlockPin(input.data(), static_cast<uint32_t>(input.size())),
                      "administrator PIN");
    });
}

// Used by all three pin commands: each gets the same PIN options, and its callback records which
// Run function main should call.
void AddCommand(CLI::App* group, Globals& g, const char* name, const char* help, const std::string& pins,
                int (*run)(const Globals&, const PinOptions&)) {
    auto options = std::make_shared<PinOptions>();
    auto* command = group->add_subcommand(name, help);
    AddPinOptions(command, *options, pins);
    command->callback([&g, options, run] { g.action = [&g, options, run] { return run(g, *options); }; });
}

}  // namespace

void AddPinCommands(CLI::App& app, Globals& g) {
    auto* group = app.add_subcommand("pin", "The user PIN: verify, change, unblock");
    group->require_subcommand(1);
    // The text passed as pins names the order of lines in a PIN file and the variables --pin-env
    // reads.
    AddCommand(group, g, "verify", "Prove the user PIN", std::string("user PIN; ") + kUserPinVar, RunVerify);
    AddCommand(group, g, "change", "Change the user PIN (current PIN, then the new one)",
               std::string("current user PIN, then new user PIN; ") + kUserPinVar + ", " + kNewPinVar, RunChange);
    AddCommand(group, g, "unblock", "Set a new user PIN with the administrator PIN",
               std::string("administrator PIN, then new user PIN; ") + kAdminPinVar + ", " + kUserPinVar,
               RunUnblock);
}

}  // namespace qx::tool
