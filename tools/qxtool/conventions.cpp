// What every qxtool command shares: exit statuses, messages about PINs, confirmation of
// destructive commands, parse errors that say what was wrong, and the global options in
// every command's help.
#include "conventions.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <unistd.h>

#include <qxapp/status.h>

#include "tool.h"

namespace qx::tool {
namespace {

// The status that ExitFor and FailPin both treat as a cancelled PIN entry.
constexpr uint16_t kSwPinCancelled = 0x9003;

// The commands (subcommands) of `app`, comma-separated.
std::string CommandNames(const CLI::App& app) {
    std::string names;
    // A filter that accepts everything lists every registered subcommand, not only those given on
    // the command line.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        names += (names.empty() ? "" : ", ") + sub->get_name();
    return names;
}

// "qxtool container create" for the deepest command the parser got to.
const CLI::App* DeepestSelected(const CLI::App& app, std::string* path) {
    // Follows the subcommands that were actually parsed, taking the first at each level; for
    // example "qxtool container create" yields the create command, with that text in *path.
    const CLI::App* current = &app;
    *path = "qxtool";
    for (;;) {
        const auto selected = current->get_subcommands();
        if (selected.empty()) return current;
        current = selected.front();
        *path += " " + current->get_name();
    }
}

}  // namespace

int ExitFor(uint16_t sw) {
    // The two blocked statuses are checked before IsVerifyFailed, so they map to kExitPinBlocked
    // whatever IsVerifyFailed says of them.
    if (sw == kSwAuthBlocked || sw == kSwVerifyFailed) return kExitPinBlocked;
    if (IsVerifyFailed(sw)) return kExitWrongPin;
    if (sw == kSwPinCancelled) return kExitCancelled;
    switch (sw) {
        case kRdNoReader:
        case kRdNoCard:
        case kRdNoService:
            return kExitNoToken;
        case kRdImageCorrupt:
        case kRdImageIoError:
            return kExitFile;
        default:
            return kExitFailed;
    }
}

int FailPin(const std::string& what, uint16_t sw, const std::string& pin) {
    // Whether the PIN is the administrator's is read from its label, which decides which unblock
    // advice is printed.
    const bool admin = pin.find("administrator") != std::string::npos;
    if (sw == kSwAuthBlocked || sw == kSwVerifyFailed) {
        std::cerr << "qxtool: " << what << ": the " << pin << " is blocked (" << StatusText(sw) << ")\n";
        if (admin)
            std::cerr << "qxtool: the administrator PIN cannot be unblocked; the card has to be issued again\n";
        else
            std::cerr << "qxtool: unblock it with the administrator PIN: qxtool pin unblock\n";
        return kExitPinBlocked;
    }
    if (IsVerifyFailed(sw)) {
        // The remaining tries come from the status's low four bits; a status ending in 2 prints "2
        // tries left", and one ending in 1 uses the singular "try".
        const unsigned left = sw & 0x0F;
        std::cerr << "qxtool: " << what << ": wrong " << pin << ", " << left << (left == 1 ? " try" : " tries")
                  << " left\n";
        return kExitWrongPin;
    }
    if (sw == kSwPinCancelled) {
        std::cerr << "qxtool: " << what << ": " << pin
                  << " entry cancelled, no PIN dialog (QXAPP_PIN_UI), or the PIN is blocked; scripts use "
                     "--pin-file or --pin-env\n";
        return kExitCancelled;
    }
    // Any other status gets the generic message and exit mapping.
    return Fail(what, sw);
}

bool Confirm(const std::string& question, bool yes) {
    // With --yes, or when stdin is not a terminal, this confirms without asking, so piped or
    // scripted runs never block; end of input on the prompt counts as no.
    if (yes || !::isatty(STDIN_FILENO)) return true;
    std::cerr << "qxtool: " << question << " [y/N] " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    // Only "y", "Y" and "yes" accept; an empty answer declines, matching the [y/N] default.
    return answer == "y" || answer == "Y" || answer == "yes";
}

// Progress output appears only when stderr is a terminal.
bool ProgressWanted() { return ::isatty(STDERR_FILENO) != 0; }

int CheckEnvironment(const Globals& g) {
    if (const char* ui = std::getenv("QXAPP_PIN_UI"); ui && *ui) {
        const std::string value = ui;
        if (value != "pinentry" && value != "tty" && value != "none")
            return Error("QXAPP_PIN_UI=" + value + " is not one of pinentry, tty, none", kExitUsage);
    }
    // The QXAPP_READER variable is validated only when no reader was given on the command line.
    if (const char* reader = std::getenv("QXAPP_READER"); reader && *reader && g.reader.empty()) {
        const std::string value = reader;
        if (value != "pcsc" && value != "virtual" && value != "none")
            return Error("QXAPP_READER=" + value + " is not one of pcsc, virtual, none", kExitUsage);
    }
    // The library opens the trace lazily and stays silent when it cannot; the tool says so
    // before any card is touched.
    if (g.trace_given && !g.trace.empty() && g.trace != "stderr") {
        // Opening with append and create, then closing, tests writability without truncating an
        // existing trace; a missing file is created with mode 0600.
        const int fd = ::open(g.trace.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return Error("cannot write the trace file " + g.trace + ": " + std::strerror(errno), kExitFile);
        ::close(fd);
    }
    return kExitOk;
}

std::string ParseErrorMessage(const CLI::App& app, const CLI::Error& e) {
    std::string path;
    const CLI::App* deepest = DeepestSelected(app, &path);
    // A group is a command that has subcommands registered; it counts as incomplete when none of
    // them was parsed.
    const bool is_group = !deepest->get_subcommands([](const CLI::App*) { return true; }).empty();
    if (is_group && deepest->get_subcommands().empty()) {
        // A group without its command: either nothing followed it or a word the parser
        // could not place, which is the command that does not exist.
        std::string unknown;
        // The first leftover word not starting with '-' is taken as the command the user meant.
        for (const std::string& arg : app.remaining()) {
            if (!arg.empty() && arg[0] != '-') {
                unknown = arg;
                break;
            }
        }
        // substr(7) drops "qxtool ", so "qxtool container" becomes the prefix "qxtool: container:
        // ".
        const std::string prefix = path == "qxtool" ? "qxtool: " : "qxtool: " + path.substr(7) + ": ";
        if (!unknown.empty())
            return prefix + "unknown command '" + unknown + "'; the commands are: " + CommandNames(*deepest) + "\n";
        return prefix + "a command is required: " + CommandNames(*deepest) + "\n";
    }
    // Any other parse error keeps CLI11's text and points to the help of the deepest command
    // reached.
    return "qxtool: " + std::string(e.what()) + "\nqxtool: see '" + path + " --help'\n";
}

void ShowGlobalsInHelp(CLI::App& app, const std::string& text) {
    // Recurses through every level, so nested commands get the footer too; `app` itself is not
    // given it.
    for (CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        sub->footer(text);
        ShowGlobalsInHelp(*sub, text);
    }
}

}  // namespace qx::tool
