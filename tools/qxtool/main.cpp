// qxtool: virtual token images, card issuance, key containers, PINs and raw APDUs.
#include <csignal>
#include <exception>
#include <iostream>

#include "conventions.h"
#include "pin_source.h"
#include "tool.h"

namespace {

// Shown at the end of the help output and handed to ShowGlobalsInHelp. Global options are listed
// here because, with fallthrough, they are accepted before or after the command.
constexpr const char* kFooter = R"(
PINs come from the PIN dialog (QXAPP_PIN_UI: pinentry, tty or none), from a file
(--pin-file F, one PIN a line, "-" for standard input) or from the environment
(--pin-env: QXTOOL_ADMIN_PIN, QXTOOL_USER_PIN, QXTOOL_NEW_PIN), never from the
command line.

Global options, before or after the command:
  --port N          reader port: 21-24 or 0-4 (default 21); exactly this port is used
  --reader NAME     pcsc, virtual or none (default: QXAPP_READER, else pcsc when the
                    PC/SC service has a reader at the port, else virtual)
  --trace[=FILE]    trace every APDU to stderr or to FILE
  --token-dir DIR   directory of virtual token images (default: QXAPP_TOKEN_DIR)
Environment: QXAPP_READER, QXAPP_TOKEN_DIR, QXAPP_TRACE, QXAPP_PIN_UI, QXAPP_SYSCONFDIR.
Exit status: 0 success, 1 refused by the card or the token, 2 usage error, 3 wrong PIN
(tries left), 4 PIN blocked, 5 no reader, card or token image, 6 a file cannot be read
or written, 7 PIN entry or confirmation cancelled.)";

}  // namespace

int main(int argc, char** argv) {
    using namespace qx::tool;
    // Under a file size limit (ulimit -f), a token image write past it would kill the tool
    // with SIGXFSZ; ignored, the write fails with EFBIG and the tool says so.
    std::signal(SIGXFSZ, SIG_IGN);
    // Environment PINs are copied and unset before anything else runs, so they no longer sit in
    // the environment that child processes would inherit.
    CaptureEnvironmentPins();
    // Checked on raw argv before CLI11 parses, so a PIN option anywhere before "--" gets this
    // explanation instead of an unknown-option error.
    if (const std::string option = PinArgumentOnCommandLine(argc, argv); !option.empty()) {
        return Error(option + ": qxtool never takes a PIN on the command line, where other users can read it; "
                              "use the PIN dialog, --pin-file FILE or --pin-env",
                     kExitUsage);
    }

    CLI::App app{"qxtool: virtual tokens, card issuance, key containers, PINs, keys, signatures, "
                 "certificates and raw APDUs",
                 "qxtool"};
    app.set_version_flag("--version", "qxtool " QXAPP_VERSION_STRING);
    // Options the subcommand does not know fall through to the root app, which lets global options
    // follow the command.
    app.fallthrough();
    app.require_subcommand(1);
    app.footer(kFooter);

    Globals g;
    // Only ports 0-4 and 21-24 pass the check; any other value is a usage error.
    app.add_option("--port", g.port,
                   "Reader port: 21-24 or 0-4 (PC/SC reader 0-3; virtual token image port-<port>.qxt); "
                   "exactly this port is used")
        ->check(CLI::Range(0, 4) | CLI::Range(21, 24))
        ->capture_default_str();
    app.add_option("--reader", g.reader,
                   "Reader back end: pcsc, virtual or none (default: QXAPP_READER, else pcsc when the PC/SC "
                   "service has a reader at the port, else virtual)")
        ->check(CLI::IsMember({"pcsc", "virtual", "none"}));
    // expected(0, 1) allows a bare --trace or --trace=FILE. trace->count() is read later because
    // the string alone cannot tell a bare --trace from no --trace.
    auto* trace = app.add_option("--trace", g.trace, "Trace every APDU to stderr, or to a file with --trace=FILE")
                      ->expected(0, 1);
    app.add_option("--token-dir", g.token_dir,
                   "Directory of virtual token images (default: QXAPP_TOKEN_DIR, else "
                   "$XDG_DATA_HOME/qxapp/tokens)");

    AddTokenCommands(app, g);
    AddCardCommands(app, g);
    AddContainerCommands(app, g);
    AddPinCommands(app, g);
    AddReaderCommands(app, g);
    AddKeyCommands(app, g);
    AddCryptoCommands(app, g);
    AddCertCommands(app, g);
    ShowGlobalsInHelp(app, kFooter);
    // Error messages are built from the root app, whichever subcommand failed, so they can refer
    // to the whole command tree.
    app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
        const CLI::App* root = failed;
        while (root->get_parent()) root = root->get_parent();
        return ParseErrorMessage(*root, e);
    });

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints help, the version or the error. A zero result (help or --version)
        // becomes success, and anything else becomes the usage exit code.
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    }
    g.trace_given = trace->count() > 0;
    // The environment is checked and the globals applied only after a successful parse, and before
    // any command touches a reader.
    if (const int rc = CheckEnvironment(g); rc != kExitOk) return rc;
    ApplyGlobals(g);
    try {
        // The chosen subcommand's callback sets g.action. If no action was set, it counts as a
        // usage error.
        return g.action ? g.action() : kExitUsage;
    } catch (const std::exception& e) {
        // Any escaping exception becomes an error message with Error's default exit code instead
        // of terminating the process.
        return Error(std::string("unexpected failure: ") + e.what());
    }
}
