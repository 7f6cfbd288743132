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

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the card, the token or the PIN source said no
inline constexpr int kExitUsage = 2;   // the command line itself is wrong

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

/// Uppercase hexadecimal, no separators.
std::string Hex(ByteView bytes);
/// Hexadecimal text to bytes; spaces and colons between digits are ignored. Nothing on
/// an odd digit count or a non-hex character.
std::optional<Bytes> ParseHex(std::string_view text);
/// A name for printing: printable ASCII as is, anything else as \xNN.
std::string Printable(ByteView bytes);

/// "qxtool: <what>: <status text>" on stderr; returns kExitFailed.
int Fail(const std::string& what, uint16_t sw);
/// "qxtool: <message>" on stderr; returns `code`.
int Error(const std::string& message, int code = kExitFailed);

}  // namespace qx::tool
