// qxtool on an issued virtual token: issuance with PINs from a file or the
// environment, containers, PINs, raw APDUs and the trace.
#include <fstream>
#include <sstream>

#include "tools/tool_fixture.h"

namespace qx::tools::testing {
namespace {

// Issuance takes the administrator PIN first and the user PIN second, from either
// source: the user PIN then verifies, and the administrator PIN unblocks.
TEST_F(ToolTest, IssueFromPinFileAndFromEnvironment) {
    // Two blank tokens: the default port, 21 in the failure message below, and port 22.
    ASSERT_EQ(Tool({"token", "create"}).exit_code, 0);
    ASSERT_EQ(Tool({"token", "create", "--port", "22"}).exit_code, 0);

    // CRLF line ends are accepted; line one is the administrator PIN, line two the user PIN.
    RunResult r = Tool({"card", "issue", "--pin-file", PinFile("pins", "11112222\r\n3344\r\n")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "10 key container record(s)")) << r.out;
    r = Tool({"card", "issue", "--port", "22", "--pin-env"},
             {{"QXTOOL_ADMIN_PIN", "55556666"}, {"QXTOOL_USER_PIN", "7788"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;

    // VerifyPin uses the default port unless a port is given.
    EXPECT_EQ(VerifyPin("3344").exit_code, 0);
    EXPECT_EQ(VerifyPin("7788", 22).exit_code, 0);
    // Unblocking takes the administrator PIN from line one and sets the user PIN from line two,
    // here 9999.
    EXPECT_EQ(Tool({"pin", "unblock", "--pin-file", PinFile("unblock", "11112222\n9999\n")}).exit_code, 0);
    EXPECT_EQ(Tool({"pin", "unblock", "--port", "22", "--pin-env"},
                   {{"QXTOOL_ADMIN_PIN", "55556666"}, {"QXTOOL_USER_PIN", "9999"}})
                  .exit_code,
              0);
    EXPECT_EQ(VerifyPin("9999").exit_code, 0);
    EXPECT_EQ(VerifyPin("9999", 22).exit_code, 0);

    // Issuing a card a second time fails with exit code 1 and names the port.
    r = Tool({"card", "issue", "--pin-file", PinFile("pins", "11112222\n3344\n")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(Contains(r.err, "issuing the card at port 21")) << r.err;
}

// Every refused PIN source leaves the blank card untouched.
TEST_F(ToolTest, RefusedPinSources) {
    ASSERT_EQ(Tool({"token", "create"}).exit_code, 0);
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int exit_code;
        std::string message;
    };
    // Usage errors exit with 2 and refused PIN sources with 1; PINs must have 1 to 16 characters.
    const std::vector<Case> cases = {
        {{"card", "issue", "--pin", "1234"}, {}, 2, "never takes a PIN on the command line"},
        {{"card", "issue", "--user-pin=1234"}, {}, 2, "never takes a PIN on the command line"},
        {{"pin", "verify", "--admin-pin", "88888888"}, {}, 2, "never takes a PIN on the command line"},
        {{"card", "issue", "88888888", "1234"}, {}, 2, "not expected"},
        {{"card", "issue", "--pin-file", PinFile("one", "88888888\n")}, {}, 1, "has 1 line(s); expected 2"},
        {{"card", "issue", "--pin-file", PinFile("long", "88888888\n12345678901234567\n")}, {}, 1,
         "1 to 16 characters (got 17)"},
        {{"card", "issue", "--pin-file", PinFile("empty", "\n1234\n")}, {}, 1, "1 to 16 characters (got 0)"},
        {{"card", "issue", "--pin-file", "/nonexistent/pins"}, {}, 1, "cannot read the PIN file"},
        {{"card", "issue", "--pin-env"}, {{"QXTOOL_USER_PIN", "1234"}}, 1, "QXTOOL_ADMIN_PIN is not set"},
        {{"card", "issue", "--pin-env", "--pin-file", "x"}, {}, 2, "excludes"},
        // No PIN source and no dialog (QXAPP_PIN_UI=none): cancelled, nothing issued.
        {{"card", "issue"}, {}, 1, "PIN entry cancelled"},
    };
    for (const Case& c : cases) {
        const RunResult r = Tool(c.args, c.env);
        // The last argument identifies the failing case in the output.
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back() << ": " << r.err;
        EXPECT_TRUE(Contains(r.err, c.message)) << c.args.back() << ": " << r.err;
    }
    const RunResult info = Tool({"token", "info"});
    // After all cases the card still has no MF, so no case began issuance.
    EXPECT_TRUE(Contains(info.out, "blank card (no MF)")) << info.out;
}

TEST_F(ToolTest, WarnsAboutAPinFileOthersCanRead) {
    Issued();
    const std::string file = PinFile("open", "1234\n");
    ::chmod(file.c_str(), 0644);
    const RunResult r = Tool({"pin", "verify", "--pin-file", file});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "can be read by other users")) << r.err;
}

TEST_F(ToolTest, PinFromStandardInput) {
    Issued();
    // "-" reads the PIN from standard input; a wrong PIN exits with 3.
    EXPECT_EQ(Tool({"pin", "verify", "--pin-file", "-"}, {}, "1234\n").exit_code, 0);
    EXPECT_EQ(Tool({"pin", "verify", "--pin-file", "-"}, {}, "4321\n").exit_code, 3);
}

TEST_F(ToolTest, ContainerCreateListSelectRevoke) {
    Issued();
    RunResult r = Tool({"container", "create", "demo-box"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Record 1 already holds "QX CSP", so the first new container gets record 2 and ADF2.
    EXPECT_TRUE(Contains(r.out, "record 2, ADF2, active")) << r.out;

    r = Tool({"container", "list"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "     1  ADF1  active    \"QX CSP\"\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "     2  ADF2  active    demo-box\n")) << r.out;
    // Record 10 is listed free, matching the 10 records reported at issuance.
    EXPECT_TRUE(Contains(r.out, "    10  ADFA  free\n")) << r.out;

    r = Tool({"container", "create", "demo-box"});
    EXPECT_EQ(r.exit_code, 1);
    // A name already in use is refused with 1003.
    EXPECT_TRUE(Contains(r.err, "1003")) << r.err;

    // A named container needs the user PIN: none from the (cancelled) dialog, then one
    // from the environment.
    r = Tool({"container", "select", "demo-box"});
    EXPECT_EQ(r.exit_code, 1);
    // Without a PIN source the dialog is cancelled, giving 1002.
    EXPECT_TRUE(Contains(r.err, "1002")) << r.err;
    r = Tool({"container", "select", "demo-box", "--pin-env"}, {{"QXTOOL_USER_PIN", "1234"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "selected directory ADF2")) << r.out;
    // "QX CSP" is selected here without any PIN source.
    r = Tool({"container", "select", "QX CSP"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "selected directory ADF1")) << r.out;

    r = Tool({"container", "revoke", "demo-box"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "record 2, ADF2, free")) << r.out;
    r = Tool({"container", "revoke", "demo-box"});
    // Revoking a container that is already free gives 1001.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(Contains(r.err, "1001 container not active")) << r.err;
    // A revoked container keeps its name; activation by identifier brings it back.
    EXPECT_TRUE(Contains(Tool({"container", "list"}).out, "     2  ADF2  free      demo-box\n"));
    r = Tool({"container", "activate", "--id", "ADF2"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "record 2, ADF2, active")) << r.out;

    // Each argument set below is a usage error with exit code 2: a two-letter name, no name, a
    // 125-character name, the identifier "AD" and a name together with an identifier.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"container", "create", "ab"},
             {"container", "create"},
             {"container", "create", std::string(125, 'n')},
             {"container", "create", "--id", "AD"},
             {"container", "create", "demo", "--id", "ADF3"}}) {
        EXPECT_EQ(Tool(args).exit_code, 2) << args.back();
    }
}

TEST_F(ToolTest, PinVerifyChangeUnblock) {
    Issued();
    EXPECT_EQ(VerifyPin("1234").exit_code, 0);
    RunResult r = Tool({"pin", "change", "--pin-file", PinFile("change", "1234\n5678\n")});
    ASSERT_EQ(r.exit_code, 0) << r.err;

    r = VerifyPin("1234");
    // Each wrong PIN takes one try: 4 left, then 3.
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_TRUE(Contains(r.err, "wrong user PIN, 4 tries left")) << r.err;
    r = VerifyPin("1234");
    EXPECT_TRUE(Contains(r.err, "wrong user PIN, 3 tries left")) << r.err;
    // The new PIN verifies after the two failures.
    EXPECT_EQ(VerifyPin("5678").exit_code, 0);

    r = Tool({"pin", "change", "--pin-env"}, {{"QXTOOL_USER_PIN", "5678"}, {"QXTOOL_NEW_PIN", "1357"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A wrong current PIN changes nothing.
    r = Tool({"pin", "change", "--pin-env"}, {{"QXTOOL_USER_PIN", "0000"}, {"QXTOOL_NEW_PIN", "2468"}});
    // Exit code 3, and the next check shows the PIN is still 1357.
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(VerifyPin("1357").exit_code, 0);

    // Unblock needs the administrator PIN.
    r = Tool({"pin", "unblock", "--pin-env"}, {{"QXTOOL_ADMIN_PIN", "00000000"}, {"QXTOOL_USER_PIN", "2468"}});
    EXPECT_EQ(r.exit_code, 3);
    // A wrong administrator PIN takes one of its tries and leaves the user PIN as it was.
    EXPECT_TRUE(Contains(r.err, "wrong administrator PIN, 4 tries left")) << r.err;
    r = Tool({"pin", "unblock", "--pin-env"}, {{"QXTOOL_ADMIN_PIN", "88888888"}, {"QXTOOL_USER_PIN", "2468"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(VerifyPin("2468").exit_code, 0);

    // Through the library's own dialogue, cancelled here (9003).
    r = Tool({"pin", "verify"});
    // Without any PIN source the library's dialog is cancelled, reported with exit code 7.
    EXPECT_EQ(r.exit_code, 7);
    EXPECT_TRUE(Contains(r.err, "user PIN entry cancelled")) << r.err;
}

TEST_F(ToolTest, RawApdus) {
    Issued();
    RunResult r = Tool({"apdu", "BFC800000F"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::istringstream lines(r.out);
    std::string command, response, status;
    std::getline(lines, command);
    std::getline(lines, response);
    std::getline(lines, status);
    EXPECT_EQ(command, "> BFC800000F");
    // The tool prints three lines: command, response and status.
    ASSERT_TRUE(response.starts_with("< 860100")) << response;
    // The 15-byte answer is 30 hex digits followed by its byte count.
    EXPECT_EQ(response.substr(2), response.substr(2, 30) + "  (15 bytes)");
    EXPECT_EQ(status, "SW 9000 success");

    // Stops at the first status other than 9000, unless told to go on.
    r = Tool({"apdu", "00A4000002ABCD", "BFC800000F"});
    // The 6A82 of the first command stops the run, so the second command is never sent and the
    // exit code is 1.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(Contains(r.out, "SW 6A82 file not found")) << r.out;
    EXPECT_FALSE(Contains(r.out, "> BFC800000F")) << r.out;
    // Spaced lower-case hex is accepted and echoed in upper case; --keep-going sends the second
    // command, but the exit code stays 1.
    r = Tool({"apdu", "--keep-going", "00A4000002ABCD", "bf c8 00 00 0f"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(Contains(r.out, "> BFC800000F")) << r.out;
    EXPECT_TRUE(Contains(r.out, "SW 9000 success")) << r.out;
}

// The trace shows every APDU, but never the PIN of a VERIFY.
TEST_F(ToolTest, TraceToFileMasksPins) {
    Issued();
    const auto trace = token_dir() / "trace.txt";
    const RunResult r = Tool({"pin", "verify", "--pin-env", "--trace=" + trace.string()}, {{"QXTOOL_USER_PIN", "1234"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::ifstream in(trace);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(Contains(text.str(), "# open port 21")) << text.str();
    EXPECT_TRUE(Contains(text.str(), "> BFC800000F")) << text.str();
    // The VERIFY data field appears as asterisks in place of its hex digits.
    EXPECT_TRUE(Contains(text.str(), "> 0020000006************")) << text.str();
    // The PIN 1234 in hex must not appear anywhere in the trace.
    EXPECT_FALSE(Contains(text.str(), "31323334")) << text.str();
}

}  // namespace
}  // namespace qx::tools::testing
