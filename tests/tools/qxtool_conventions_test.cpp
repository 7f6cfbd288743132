// qxtool's conventions: messages that start with "qxtool:", unknown commands named with
// the valid ones, distinct exit statuses, errors that say where they are, --json that a
// JSON parser reads, and confirmation of destructive commands.
#include <nlohmann/json.hpp>

#include <sstream>

#include "tools/tool_fixture.h"

namespace qx::tools::testing {
namespace {

using nlohmann::json;

// Every line the tool wrote to standard error is its own.
void ExpectOwnMessages(const RunResult& r, const std::string& what) {
    // The error text is split on newlines, so a message that spans several lines needs the prefix
    // on each one. Empty error output yields no lines and passes.
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.rfind("qxtool:", 0), 0u) << what << ": " << line;
}

// Reads standard output as JSON only after checking for exit status 0. A parse failure records a
// non-fatal failure and returns a null document, so the caller's later checks fail instead of
// throwing out of the test.
json ParseJson(const RunResult& r, const std::string& what) {
    // This is an EXPECT, not an ASSERT, so the parse still runs and the output is still shown when
    // the command failed.
    EXPECT_EQ(r.exit_code, 0) << what << ": " << r.err;
    try {
        // json::parse throws json::exception on text that is not JSON, which is what the catch
        // below turns into a test failure.
        return json::parse(r.out);
    } catch (const json::exception& e) {
        ADD_FAILURE() << what << ": not JSON (" << e.what() << "): " << r.out;
        return json();
    }
}

// Each mistaken command line must exit with status 2 and contain its expected text on standard
// error. Every error line must carry the tool's prefix.
TEST_F(ToolTest, CommandLineMistakesNameWhatIsValid) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Messages are matched as substrings with Contains. The first three pin the whole list of
    // valid commands. The two "a command is required" cases only fix how the list starts, e.g.
    // "token, card". The last four only require that the offending option or rule is named.
    // {"--port", "22", "key", ...} shows that a global option before the command does not change
    // which subcommand is named.
    const std::vector<Case> cases = {
        {{"frob"}, "qxtool: unknown command 'frob'; the commands are: token, card, apdu, container, pin, reader, key, "
                   "sign, verify, encrypt, decrypt, envelope, hash, cipher, cert, csp"},
        {{"container", "frob"}, "qxtool: container: unknown command 'frob'; the commands are: list, create, select"},
        {{"--port", "22", "key", "frob"}, "qxtool: key: unknown command 'frob'; the commands are: generate, list, export"},
        {{"container"}, "qxtool: container: a command is required: list, create"},
        {{}, "qxtool: a command is required: token, card"},
        {{"token", "create", "--bogus"}, "--bogus"},
        {{"--port", "30", "token", "info"}, "--port"},
        {{"container", "create", "--id", "ADF2"}, "container create takes a name"},
        {{"sign", "--container", "x", "--hash", "sha256"}, "--hash"},
    };
    for (const Case& c : cases) {
        const RunResult r = Tool(c.args);
        // Failures are labelled with the last argument, e.g. "frob" for {"--port", "22", "key",
        // "frob"}, or "(none)" for the empty command line.
        const std::string what = c.args.empty() ? "(none)" : c.args.back();
        EXPECT_EQ(r.exit_code, 2) << what << ": " << r.err;
        EXPECT_TRUE(Contains(r.err, c.message)) << what << ": " << r.err;
        // The capitalised phrase must appear in no case. Only the tool's own wording "a command is
        // required" may be used.
        EXPECT_FALSE(Contains(r.err, "A subcommand is required")) << r.err;
        ExpectOwnMessages(r, what);
    }
}

// The version line must start with "qxtool 0.". Then each help page, at any depth, must list the
// global options and the exit statuses used by the PIN tests.
TEST_F(ToolTest, VersionAndGlobalOptionsInEveryHelp) {
    RunResult r = Tool({"--version"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.rfind("qxtool 0.", 0), 0u) << r.out;

    // Every vector here has at least two elements, so args[1] in the failure message below is in
    // range.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"container", "list", "--help"}, {"sign", "--help"}, {"key", "generate", "--help"}, {"token", "--help"}}) {
        r = Tool(args);
        EXPECT_EQ(r.exit_code, 0) << args[0];
        // "3 wrong PIN" and "4 PIN blocked" are the exit statuses that
        // PinErrorsSayWhichPinAndHowManyTries expects for a wrong and a blocked PIN.
        for (const char* part : {"--port", "--reader", "--trace", "--token-dir", "3 wrong PIN", "4 PIN blocked"})
            EXPECT_TRUE(Contains(r.out, part)) << args[0] << " " << args[1] << " lacks " << part;
    }
}

TEST_F(ToolTest, EnvironmentAndFileErrors) {
    // The PIN UI variable is checked even for token list, and a bad value is a usage error with
    // status 2.
    RunResult r = Tool({"token", "list"}, {{"QXAPP_PIN_UI", "dialog"}});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(Contains(r.err, "QXAPP_PIN_UI=dialog is not one of pinentry, tty, none")) << r.err;

    // An unwritable trace file gives status 6, the same status as the other file errors in this
    // suite.
    r = Tool({"card", "info", "--trace=/nonexistent-dir/trace.txt"});
    EXPECT_EQ(r.exit_code, 6);
    EXPECT_TRUE(Contains(r.err, "cannot write the trace file /nonexistent-dir/trace.txt")) << r.err;

    // No image: "no token", with the way to make one; never "no reader at this port".
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"card", "info"}, {"container", "list"}, {"token", "info"}, {"token", "erase"}}) {
        // No image exists yet at the default port 21. Each command must report the missing file
        // with status 5 and give the command that creates it.
        r = Tool(args);
        EXPECT_EQ(r.exit_code, 5) << args[0] << " " << args[1] << ": " << r.err;
        EXPECT_TRUE(Contains(r.err, "port-21.qxt does not exist")) << r.err;
        EXPECT_TRUE(Contains(r.err, "qxtool token create --port 21")) << r.err;
        EXPECT_FALSE(Contains(r.err, "no reader at this port")) << r.err;
        ExpectOwnMessages(r, args[0]);
    }

    // Something that is not an image file where the image belongs: a file error.
    std::filesystem::create_directories(token_dir() / "port-22.qxt");
    r = Tool({"card", "info", "--port", "22"});
    EXPECT_EQ(r.exit_code, 6) << r.err;
    EXPECT_TRUE(Contains(r.err, "cannot read the token image")) << r.err;

    // A blank card: issue it first.
    ASSERT_EQ(Tool({"token", "create"}).exit_code, 0);
    r = Tool({"container", "list"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(Contains(r.err, "is blank: issue it first with: qxtool card issue")) << r.err;
    ExpectOwnMessages(r, "blank");
}

// Wrong PINs count down by name with the plural right, then the blocked PIN says how to
// unblock; each has its own exit status.
TEST_F(ToolTest, PinErrorsSayWhichPinAndHowManyTries) {
    // The test relies on 1234 being the user PIN and 88888888 the administrator PIN, as the later
    // successful verify and unblock show.
    Issued();
    // Five wrong tries in a row. The first four give status 3 and count down from 4 to 1, with
    // "try" singular at 1. The fifth gives status 4, blocked.
    const std::vector<std::pair<int, std::string>> expected = {
        {3, "wrong user PIN, 4 tries left"}, {3, "wrong user PIN, 3 tries left"},
        {3, "wrong user PIN, 2 tries left"}, {3, "wrong user PIN, 1 try left"},
        {4, "the user PIN is blocked"}};
    for (const auto& [code, message] : expected) {
        const RunResult r = VerifyPin("0000");
        EXPECT_EQ(r.exit_code, code) << r.err;
        EXPECT_TRUE(Contains(r.err, message)) << r.err;
        ExpectOwnMessages(r, message);
    }
    // Once the PIN is blocked, even the right PIN is refused with status 4 and the unblock hint.
    RunResult r = VerifyPin("1234");
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_TRUE(Contains(r.err, "unblock it with the administrator PIN: qxtool pin unblock")) << r.err;

    // The same through a command that selects a container.
    r = Tool({"key", "list", "--container", "QX CSP", "--pin-env"}, {{"QXTOOL_USER_PIN", "1234"}});
    EXPECT_EQ(r.exit_code, 4) << r.err;

    // The PIN file holds the administrator PIN on its first line and the new user PIN on its
    // second. A wrong administrator PIN gives status 3. The remaining-tries text after the comma
    // is not pinned.
    r = Tool({"pin", "unblock", "--pin-file", PinFile("bad-admin", "87654321\n2468\n")});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_TRUE(Contains(r.err, "wrong administrator PIN, ")) << r.err;
    // The right administrator PIN unblocks and sets 2468, which then verifies with status 0.
    EXPECT_EQ(Tool({"pin", "unblock", "--pin-file", PinFile("admin", "88888888\n2468\n")}).exit_code, 0);
    EXPECT_EQ(VerifyPin("2468").exit_code, 0);
}

// apdu proves the user PIN first when given one; a wrong PIN sends nothing.
TEST_F(ToolTest, ApduWithTheUserPin) {
    Issued();
    // The first wrong user PIN gives "4 tries left" and status 3. The APDU echo must be absent
    // from standard output.
    RunResult r = Tool({"apdu", "--pin-env", "BFC800000F"}, {{"QXTOOL_USER_PIN", "9999"}});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_TRUE(Contains(r.err, "wrong user PIN, 4 tries left")) << r.err;
    EXPECT_FALSE(Contains(r.out, "> BFC800000F")) << r.out;
    // With the PIN read from a file, the APDU goes out and its success status word is printed.
    r = Tool({"apdu", "--pin-file", PinFile("user", "1234\n"), "BFC800000F"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "SW 9000 success")) << r.out;
}

TEST_F(ToolTest, JsonListingsWithAwkwardNames) {
    Issued();
    // A second, blank token on port 22 gives token list and reader list two entries.
    ASSERT_EQ(Tool({"token", "create", "--port", "22"}).exit_code, 0);
    // Three names: one with spaces and double quotes, a six-byte multibyte name, and "ab" followed
    // by bytes 0xFF and 0x01.
    const std::string spaced = "my keys \"2\"", utf8 = "\xE5\xAF\x86\xE9\x92\xA5", raw = "ab\xFF\x01";
    for (const std::string& name : {spaced, utf8, raw})
        ASSERT_EQ(Tool({"container", "create", name}).exit_code, 0) << name;

    json doc = ParseJson(Tool({"container", "list", "--json"}), "container list");
    // The count of 10 includes free slots, as index 4 shows. Index 0 is the issuance's container,
    // and indexes 1 to 3 are the created names in order.
    ASSERT_EQ(doc["containers"].size(), 10u);
    EXPECT_EQ(doc["containers"][0]["name"], "QX CSP");
    EXPECT_EQ(doc["containers"][1]["name"], spaced);
    EXPECT_EQ(doc["containers"][2]["name"], utf8);
    EXPECT_EQ(doc["containers"][2]["name_hex"], "E5AF86E992A5");
    // The bytes that cannot be a JSON string appear as escaped text with literal backslashes. The
    // exact bytes are kept in name_hex: 61 'a', 62 'b', FF, 01.
    EXPECT_EQ(doc["containers"][3]["name"], "ab\\xFF\\x01");
    EXPECT_EQ(doc["containers"][3]["name_hex"], "6162FF01");
    EXPECT_EQ(doc["containers"][3]["state"], "active");
    EXPECT_EQ(doc["containers"][4]["state"], "free");

    // The text form quotes a name with spaces and escapes bytes that are not printable.
    const RunResult text = Tool({"container", "list"});
    // In the text form the name is wrapped in double quotes, and its own quotes are written as
    // \x22.
    EXPECT_TRUE(Contains(text.out, "\"my keys \\x222\\x22\"")) << text.out;
    EXPECT_TRUE(Contains(text.out, "ab\\xFF\\x01")) << text.out;

    // Port 21 is issued and port 22 is blank.
    doc = ParseJson(Tool({"token", "list", "--json"}), "token list");
    ASSERT_EQ(doc["tokens"].size(), 2u);
    EXPECT_EQ(doc["tokens"][0]["port"], 21);
    EXPECT_EQ(doc["tokens"][0]["issued"], true);
    EXPECT_EQ(doc["tokens"][1]["issued"], false);
    EXPECT_EQ(doc["tokens"][1]["version"], "8601");

    doc = ParseJson(Tool({"token", "info", "--json"}), "token info");
    EXPECT_EQ(doc["type"], "I");
    EXPECT_GT(doc["files"].size(), 10u);
    EXPECT_EQ(doc["files"][0]["fid"], "3F00");

    doc = ParseJson(Tool({"card", "info", "--json"}), "card info");
    EXPECT_EQ(doc["accepted"], true);
    EXPECT_EQ(doc["rsa"], "card");
    EXPECT_EQ(doc["issuance"], "issued");
    EXPECT_EQ(doc["flags"]["DigitalSign"], 0);
    EXPECT_EQ(doc["serial"].get<std::string>().size(), 18u);

    // Only the virtual-backend readers are kept. Their first ports must be exactly 21 and 22, in
    // that order, matching the two images.
    doc = ParseJson(Tool({"reader", "list", "--json"}), "reader list");
    std::vector<int> virtual_ports;
    for (const json& reader : doc["readers"])
        if (reader["backend"] == "virtual") virtual_ports.push_back(reader["ports"][0]);
    EXPECT_EQ(virtual_ports, (std::vector<int>{21, 22}));
    const RunResult readers = Tool({"reader", "list"});
    EXPECT_TRUE(Contains(readers.out, "# virtual tokens in")) << readers.out;
    EXPECT_TRUE(Contains(readers.out, "issued")) << readers.out;
    EXPECT_TRUE(Contains(readers.out, "blank")) << readers.out;
}

TEST_F(ToolTest, ContainersByIdAndDestructiveCommands) {
    Issued();
    // The new container takes the slot after QX CSP. That slot answers to --id ADF2 and is the one
    // revoked below.
    ASSERT_EQ(Tool({"container", "create", "by-id-test"}).exit_code, 0);
    RunResult r = Tool({"container", "select", "--id", "ADF2", "--pin-env"}, {{"QXTOOL_USER_PIN", "1234"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "selected directory ADF2")) << r.out;
    // A directory id with no container name gives status 1.
    r = Tool({"container", "select", "--id", "ADF9", "--pin-env"}, {{"QXTOOL_USER_PIN", "1234"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(Contains(r.err, "no usable name")) << r.err;

    // Without a terminal the command goes ahead; --yes is accepted everywhere it asks.
    EXPECT_EQ(Tool({"container", "revoke", "by-id-test", "--yes"}).exit_code, 0);
    // Index 1, the revoked container, becomes free.
    json doc = ParseJson(Tool({"container", "list", "--json"}), "container list");
    EXPECT_EQ(doc["containers"][1]["state"], "free");
    // --force replaces the existing image. Then erase with the short -y removes the image file
    // itself.
    EXPECT_EQ(Tool({"token", "create", "--force", "--yes"}).exit_code, 0);
    EXPECT_EQ(Tool({"token", "erase", "-y"}).exit_code, 0);
    EXPECT_FALSE(std::filesystem::exists(token_dir() / "port-21.qxt"));
}

}  // namespace
}  // namespace qx::tools::testing
