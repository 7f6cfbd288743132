// qxtool: virtual token images, card issuance, key containers, PINs and raw APDUs.
#include <csignal>
#include <exception>
#include <iostream>

#include "pin_source.h"
#include "tool.h"

namespace {

constexpr const char* kFooter = R"(
PINs come from the PIN dialog (QXAPP_PIN_UI: pinentry, tty or none), from a file
(--pin-file F, one PIN a line, "-" for standard input) or from the environment
(--pin-env: QXTOOL_ADMIN_PIN, QXTOOL_USER_PIN, QXTOOL_NEW_PIN), never from the
command line.

The options --port, --reader, --trace and --token-dir go before or after the command.
Environment: QXAPP_READER, QXAPP_TOKEN_DIR, QXAPP_TRACE, QXAPP_PIN_UI, QXAPP_SYSCONFDIR.
Exit status: 0 success, 1 the card, token or PIN source refused, 2 usage error.)";

}  // namespace

int main(int argc, char** argv) {
    using namespace qx::tool;
    // Under a file size limit (ulimit -f), a token image write past it would kill the tool
    // with SIGXFSZ; ignored, the write fails with EFBIG and the tool says so.
    std::signal(SIGXFSZ, SIG_IGN);
    CaptureEnvironmentPins();
    if (const std::string option = PinArgumentOnCommandLine(argc, argv); !option.empty()) {
        return Error(option + ": qxtool never takes a PIN on the command line, where other users can read it; "
                              "use the PIN dialog, --pin-file FILE or --pin-env",
                     kExitUsage);
    }

    CLI::App app{"qxtool: virtual tokens, card issuance, key containers, PINs and raw APDUs", "qxtool"};
    app.fallthrough();
    app.require_subcommand(1);
    app.footer(kFooter);

    Globals g;
    app.add_option("--port", g.port,
                   "Reader port: 21-24 or 0-4 (PC/SC reader 0-3; virtual token image port-<port>.qxt); "
                   "exactly this port is used")
        ->check(CLI::Range(0, 4) | CLI::Range(21, 24))
        ->capture_default_str();
    app.add_option("--reader", g.reader,
                   "Reader back end: pcsc, virtual or none (default: QXAPP_READER, else pcsc when the PC/SC "
                   "service has a reader at the port, else virtual)")
        ->check(CLI::IsMember({"pcsc", "virtual", "none"}));
    auto* trace = app.add_option("--trace", g.trace, "Trace every APDU to stderr, or to a file with --trace=FILE")
                      ->expected(0, 1);
    app.add_option("--token-dir", g.token_dir,
                   "Directory of virtual token images (default: QXAPP_TOKEN_DIR, else "
                   "$XDG_DATA_HOME/qxapp/tokens)");

    AddTokenCommands(app, g);
    AddCardCommands(app, g);
    AddContainerCommands(app, g);
    AddPinCommands(app, g);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    }
    g.trace_given = trace->count() > 0;
    ApplyGlobals(g);
    try {
        return g.action ? g.action() : kExitUsage;
    } catch (const std::exception& e) {
        return Error(std::string("unexpected failure: ") + e.what());
    }
}
