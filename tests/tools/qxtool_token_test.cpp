// qxtool token commands, the choice of port and reader, and the command line itself.
#include "tools/tool_fixture.h"

namespace qx::tools::testing {
namespace {

// One token through its whole life: created on the default port 21, a second create refused unless
// --force, another made on port 22 with explicit options, both listed, one shown and erased.
TEST_F(ToolTest, TokenCreateListInfoErase) {
    RunResult r = Tool({"token", "create"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The tool prints the path of the image it wrote, port-<n>.qxt in the fixture's private token
    // directory.
    EXPECT_TRUE(Contains(r.out, (token_dir() / "port-21.qxt").string()));
    EXPECT_TRUE(std::filesystem::exists(token_dir() / "port-21.qxt"));

    // Creating over an existing image fails with exit 1 and says so; --force replaces it with exit
    // 0.
    r = Tool({"token", "create"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(Contains(r.err, "already exists")) << r.err;
    EXPECT_EQ(Tool({"token", "create", "--force"}).exit_code, 0);

    // --version takes four hex digits, which list and info show as two bytes, 00 81.
    r = Tool({"token", "create", "--port", "22", "--profile", "small", "--type", "G", "--version", "0081"});
    ASSERT_EQ(r.exit_code, 0) << r.err;

    r = Tool({"token", "list"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The leading spaces tie the match to the port column: port, version bytes, type.
    EXPECT_TRUE(Contains(r.out, "   21  86 01    I")) << r.out;
    EXPECT_TRUE(Contains(r.out, "   22  00 81    G")) << r.out;

    r = Tool({"token", "info", "--port", "22"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Type G is described as host RSA, the small profile gives a 4096-byte pool, and a freshly
    // created image counts as a blank card.
    EXPECT_TRUE(Contains(r.out, "version 00 81, type G (host RSA)")) << r.out;
    EXPECT_TRUE(Contains(r.out, "pool 4096 bytes")) << r.out;
    EXPECT_TRUE(Contains(r.out, "blank card")) << r.out;

    r = Tool({"token", "erase", "--port", "22"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(std::filesystem::exists(token_dir() / "port-22.qxt"));
    r = Tool({"token", "list"});
    // Erasing port 22 removes only its row; the token on 21 stays listed.
    EXPECT_FALSE(Contains(r.out, "   22  ")) << r.out;
    EXPECT_TRUE(Contains(r.out, "   21  ")) << r.out;
}

// Each of these exits 2 without writing anything: a two-letter type, a version with two digits
// instead of four, a version with non-hex digits, an unknown profile and a port the tool refuses.
TEST_F(ToolTest, RefusesBadTokenOptionsWithoutWriting) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"token", "create", "--type", "ii"},
             {"token", "create", "--version", "86"},
             {"token", "create", "--version", "86zz"},
             {"token", "create", "--profile", "huge"},
             {"token", "create", "--port", "7"},
         }) {
        const RunResult r = Tool(args);
        EXPECT_EQ(r.exit_code, 2) << args.back() << ": " << r.err;
    }
    // Checked after all five runs: none of them even created the token directory.
    EXPECT_FALSE(std::filesystem::exists(token_dir()));
}

// A missing image is named as such (no token: exit 5), with what to do.
TEST_F(ToolTest, MissingImageNamesTheStatus) {
    // Every command that needs an image exits 5 when port-21.qxt is missing and names that file.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"card", "info"}, {"token", "info"}, {"token", "erase"}, {"apdu", "BFC800000F"}}) {
        const RunResult r = Tool(args);
        EXPECT_EQ(r.exit_code, 5) << args[0] << " " << args[1];
        EXPECT_TRUE(Contains(r.err, "port-21.qxt does not exist")) << r.err;
    }
    // card info also prints the command that would create the missing image, port included.
    EXPECT_TRUE(Contains(Tool({"card", "info"}).err, "qxtool token create --port 21"));
}

// The library's scan would go on from port 21 to the token on port 22; the tool must
// use exactly the port it was given.
TEST_F(ToolTest, UsesExactlyTheGivenPort) {
    // With the only token on port 22, card info without --port fails on port 21 instead of finding
    // 22.
    ASSERT_EQ(Tool({"token", "create", "--port", "22"}).exit_code, 0);
    RunResult r = Tool({"card", "info"});
    EXPECT_EQ(r.exit_code, 5);
    EXPECT_TRUE(Contains(r.err, "port-21.qxt")) << r.err;
    r = Tool({"card", "info", "--port", "22"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "port     22")) << r.out;
}

// Three tokens: the default on 21 (version 86 01, type I), type G with version 0081 on 22, and the
// default type with version 0082 on 23.
TEST_F(ToolTest, CardInfoDecodesGetInfoAndCapabilities) {
    ASSERT_EQ(Tool({"token", "create"}).exit_code, 0);
    ASSERT_EQ(Tool({"token", "create", "--port", "22", "--type", "G", "--version", "0081"}).exit_code, 0);
    ASSERT_EQ(Tool({"token", "create", "--port", "23", "--version", "0082"}).exit_code, 0);

    RunResult r = Tool({"card", "info"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The default card is accepted, reports 32768 bytes free, does RSA on the card, and its
    // capabilities list GenerateRSAKey=0.
    EXPECT_TRUE(Contains(r.out, "version  86 01 (accepted)")) << r.out;
    EXPECT_TRUE(Contains(r.out, "type     I")) << r.out;
    EXPECT_TRUE(Contains(r.out, "free     32768 bytes")) << r.out;
    EXPECT_TRUE(Contains(r.out, "RSA      on the card")) << r.out;
    EXPECT_TRUE(Contains(r.out, "GenerateRSAKey=0")) << r.out;

    r = Tool({"card", "info", "--port", "22"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Type G moves RSA to the host, and the capability flips to GenerateRSAKey=1.
    EXPECT_TRUE(Contains(r.out, "RSA      on the host")) << r.out;
    EXPECT_TRUE(Contains(r.out, "GenerateRSAKey=1")) << r.out;

    // A card the library refuses: shown, but reported as a failure.
    r = Tool({"card", "info", "--port", "23"});
    // The decoded information still goes to stdout, the refusal to stderr, and the exit code is 1.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(Contains(r.out, "00 82 (not accepted")) << r.out;
    EXPECT_TRUE(Contains(r.err, "does not accept")) << r.err;
}

// --reader none exits 5 with error E001, like a missing token; an unknown reader is a usage error
// (2) both in QXAPP_READER, whose message quotes the setting, and in --reader.
TEST_F(ToolTest, ReaderChoice) {
    ASSERT_EQ(Tool({"token", "create"}).exit_code, 0);
    RunResult r = Tool({"--reader", "none", "card", "info"});
    EXPECT_EQ(r.exit_code, 5);
    EXPECT_TRUE(Contains(r.err, "E001")) << r.err;
    r = Tool({"card", "info"}, {{"QXAPP_READER", "bogus"}});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(Contains(r.err, "QXAPP_READER=bogus")) << r.err;
    EXPECT_EQ(Tool({"--reader", "floppy", "card", "info"}).exit_code, 2);
    // --reader beats QXAPP_READER.
    EXPECT_EQ(Tool({"--reader", "virtual", "card", "info"}, {{"QXAPP_READER", "none"}}).exit_code, 0);
}

// Help exits 0 and prints usage on stdout at every depth of subcommand.
TEST_F(ToolTest, HelpAndUsageErrors) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"token", "--help"}, {"card", "issue", "--help"}, {"pin", "unblock", "--help"}}) {
        const RunResult r = Tool(args);
        EXPECT_EQ(r.exit_code, 0) << args[0];
        EXPECT_TRUE(Contains(r.out, "Usage: qxtool")) << r.out;
    }
    EXPECT_TRUE(Contains(Tool({"card", "issue", "--help"}).out, "--pin-file"));
    // Each is a usage error: no arguments, a group without a subcommand, an unknown command, apdu
    // without data, a non-hex digit, only two bytes, and an odd count of nine hex digits.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"card"}, {"frobnicate"}, {"apdu"}, {"apdu", "0G"}, {"apdu", "00A4"}, {"apdu", "BFC80000F"}}) {
        // The failure message names the last argument, or "(none)" for the empty list.
        EXPECT_EQ(Tool(args).exit_code, 2) << (args.empty() ? "(none)" : args.back());
    }
}

}  // namespace
}  // namespace qx::tools::testing
