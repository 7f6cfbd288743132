// qxtool's shared pieces: the global options, exit codes, output helpers and the
// registration function of each command group.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "common/bytes.h"

namespace qx::tool {

// Exit statuses, documented in --help, the man page and the README; scripts branch on them.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;      // the card, the token or the PIN source said no
inline constexpr int kExitUsage = 2;       // the command line itself is wrong
inline constexpr int kExitWrongPin = 3;    // 63Cx: a PIN was wrong, tries are left
inline constexpr int kExitPinBlocked = 4;  // 63C0 / 6983: a PIN is blocked
inline constexpr int kExitNoToken = 5;     // no reader, no card, no token image, no PC/SC service
inline constexpr int kExitFile = 6;        // a file (token image, input, output, trace) cannot be used
inline constexpr int kExitCancelled = 7;   // PIN entry or a confirmation was cancelled

/// The exit status for a status word that ended a command.
int ExitFor(uint16_t sw);

/// Options that every command understands (given before or after the command).
struct Globals {
    int port = 21;
    std::string reader;     // "pcsc", "virtual", "none"; empty: QXAPP_READER or automatic
    std::string trace;      // with trace_given: "" or "stderr" = stderr, else a file
    bool trace_given = false;
    std::string token_dir;  // overrides QXAPP_TOKEN_DIR
    // The command chosen on the command line; run once parsing has finished.
    std::function<int()> action;
};

/// Applies --trace and --token-dir to the process (the library reads both lazily).
void ApplyGlobals(const Globals& g);

// Command groups; each adds its subcommands to `app` and sets g.action when chosen.
void AddTokenCommands(CLI::App& app, Globals& g);
/// token serve: the virtual token as the card of a vpcd reader in pcscd.
void AddServeCommand(CLI::App& token, Globals& g);
void AddCardCommands(CLI::App& app, Globals& g);
void AddContainerCommands(CLI::App& app, Globals& g);
void AddPinCommands(CLI::App& app, Globals& g);
void AddReaderCommands(CLI::App& app, Globals& g);
void AddKeyCommands(CLI::App& app, Globals& g);
void AddCryptoCommands(CLI::App& app, Globals& g);
void AddCertCommands(CLI::App& app, Globals& g);

/// Uppercase hexadecimal, no separators.
std::string Hex(ByteView bytes);
/// Hexadecimal text to bytes; spaces and colons between digits are ignored. Nothing on
/// an odd digit count or a non-hex character.
std::optional<Bytes> ParseHex(std::string_view text);
/// A name for printing: printable ASCII as is, anything else as \xNN.
std::string Printable(ByteView bytes);

/// "qxtool: <what>: <status text>" on stderr; returns ExitFor(sw).
int Fail(const std::string& what, uint16_t sw);
/// Like Fail for a status that answers a PIN: 63Cx says which PIN was wrong and how many
/// tries are left, a blocked PIN says how to unblock it. `pin` is "user PIN" or
/// "administrator PIN".
int FailPin(const std::string& what, uint16_t sw, const std::string& pin);

/// On a terminal: asks "<question> [y/N]" and returns the answer; `yes` (--yes) skips the
/// question. Without a terminal on standard input the command goes ahead (scripts).
bool Confirm(const std::string& question, bool yes);
/// True when standard error is a terminal: progress lines are shown only then.
bool ProgressWanted();
/// "qxtool: <message>" on stderr; returns `code`.
int Error(const std::string& message, int code = kExitFailed);

}  // namespace qx::tool
