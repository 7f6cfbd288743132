// Parsing conventions of qxtool: what a wrong command line is told, the global options in
// every command's help, and the environment checked before a command runs.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "tool.h"

namespace qx::tool {

/// One message for a failed parse, starting with "qxtool:". An unknown or missing command
/// names the valid ones.
std::string ParseErrorMessage(const CLI::App& app, const CLI::Error& e);

/// Sets `text` (the global options and exit statuses) as the footer of every command.
void ShowGlobalsInHelp(CLI::App& app, const std::string& text);

/// Refuses an unknown QXAPP_PIN_UI or QXAPP_READER value and a --trace file that cannot
/// be written; returns kExitOk or the exit status after a message.
int CheckEnvironment(const Globals& g);

}  // namespace qx::tool
