// qxtool on a card whose issuance stopped part way: it says so, and how to start again.
#include <qxapp/provisioning.h>
#include <qxapp/reader.h>
#include <qxapp/smart_key.h>

#include "platform/reader/virtual_reader.h"
#include "support/cut_reader.h"
#include "tools/tool_fixture.h"

namespace qx::tools::testing {
namespace {

TEST_F(ToolTest, PartlyIssuedCardIsNamedWithTheWayBack) {
    ASSERT_EQ(Tool({"token", "create", "--profile", "small"}).exit_code, 0);
    // The issuance stops after 20 APDUs, among the master file's keys, as if killed.
    {
        auto cut = std::make_shared<qx::testing::CutReader>(CreateVirtualReader(token_dir()), 20);
        BindReaderLibrary(cut);
        CSmart_Key key;
        ASSERT_NE(key.Connect_Port(21), 0u);
        const uint8_t admin[] = {'8', '8', '8', '8', '8', '8', '8', '8'}, user[] = {'1', '2', '3', '4'};
        EXPECT_EQ(IssueCard(key, admin, user), kRdCardReset);
        key.DisConnect();
        BindReaderLibrary(nullptr);
    }

    RunResult r = Tool({"card", "issue", "--pin-file", PinFile("pins", "88888888\n1234\n")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(Contains(r.err, "partly issued")) << r.err;
    EXPECT_TRUE(Contains(r.err, "qxtool token create --force --port 21")) << r.err;
    EXPECT_FALSE(Contains(r.err, "already issued")) << r.err;

    r = Tool({"card", "info"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "issuance partly issued")) << r.out;

    // The way back works: a new blank token issues.
    ASSERT_EQ(Tool({"token", "create", "--force", "--profile", "small"}).exit_code, 0);
    r = Tool({"card", "issue", "--pin-file", PinFile("pins2", "88888888\n1234\n")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    r = Tool({"card", "info"});
    EXPECT_TRUE(Contains(r.out, "issuance issued")) << r.out;
    // A whole issuance is still issued already (the card refuses the transport key).
    r = Tool({"card", "issue", "--pin-file", PinFile("pins3", "88888888\n1234\n")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(Contains(r.err, "issued already")) << r.err;
    EXPECT_FALSE(Contains(r.err, "partly issued")) << r.err;
}

}  // namespace
}  // namespace qx::tools::testing
