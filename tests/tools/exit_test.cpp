// A program that returns from main with a virtual token's port still open: the process
// exits normally, the image stays sound, and the read-only APDUs since the last commit
// reach the image's count. Built against the shared and the static library, whose
// teardown orders differ.
#include <qxtoken/token.h>

#include "tools/tool_fixture.h"

namespace qx::tools::testing {
namespace {

class ExitTest : public ToolTest, public ::testing::WithParamInterface<const char*> {
protected:
    uint64_t StoredCount() const {
        token::TokenInfo info;
        EXPECT_EQ(token::InspectImage(token::ImagePath(21, token_dir()), &info), 0x9000);
        return info.apdu_count;
    }
    void Probe(int reads) const {
        const RunResult r = RunProgram(GetParam(), {"21", std::to_string(reads)}, BaseEnv());
        ASSERT_EQ(r.exit_code, 0) << "reads " << reads << ": " << r.err;
        EXPECT_NE(r.out, "0\n");
    }
};

TEST_P(ExitTest, ReturningFromMainWithAPortOpenKeepsTheImageAndItsCount) {
    const auto image = token::ImagePath(21, token_dir());
    ASSERT_EQ(token::CreateImage(image, token::DefaultProfile()), 0x9000);
    const uint64_t created = StoredCount();
    Probe(2);
    const uint64_t first = StoredCount();
    Probe(7);
    const uint64_t second = StoredCount();
    // Both runs connect the same way; the second reads five times more.
    EXPECT_GT(first, created + 2);
    EXPECT_EQ(second - first, first - created + 5);
    // The lock went with the process.
    std::unique_ptr<token::VirtualToken> token;
    EXPECT_EQ(token::VirtualToken::Open(image, &token), 0x9000);
}

INSTANTIATE_TEST_SUITE_P(Libraries, ExitTest, ::testing::Values(QX_EXIT_PROBE_SHARED, QX_EXIT_PROBE_STATIC),
                         [](const auto& info) { return info.index == 0 ? std::string("Shared") : std::string("Static"); });

}  // namespace
}  // namespace qx::tools::testing
