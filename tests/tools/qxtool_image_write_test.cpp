// A token image that cannot be written: the card can only answer 6581 ("memory
// failure"); the tool and the trace say which file failed and why.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tools/tool_fixture.h"

namespace qx::tools::testing {
namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kPrlimit = "/usr/bin/prlimit";

std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ImageWriteTest : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        ASSERT_EQ(Tool({"token", "create"}).exit_code, 0);
        pins_ = PinFile("pins", "88888888\n1234\n");
        trace_ = (token_dir().parent_path() / "trace.txt").string();
    }
    void TearDown() override { ::chmod(token_dir().c_str(), 0700); }

    // qxtool run through another program (setpriv, prlimit) given first.
    RunResult ToolVia(std::vector<std::string> wrapper, const std::vector<std::string>& args) const {
        wrapper.push_back(QX_QXTOOL_PATH);
        wrapper.insert(wrapper.end(), args.begin(), args.end());
        const std::string program = wrapper.front();
        wrapper.erase(wrapper.begin());
        return RunProgram(program, wrapper, BaseEnv());
    }
    std::vector<std::string> Issue() const { return {"--trace=" + trace_, "card", "issue", "--pin-file", pins_}; }

    std::string pins_, trace_;
};

// Checks the message and the trace comment for a failure that names `what`.
void ExpectNamed(const RunResult& r, const std::string& trace, const std::string& what) {
    EXPECT_EQ(r.exit_code, 6) << r.err;  // a file error
    EXPECT_TRUE(Contains(r.err, "6581 memory failure")) << r.err;
    EXPECT_TRUE(Contains(r.err, "token image not written: ")) << r.err;
    EXPECT_TRUE(Contains(r.err, what)) << r.err;
    EXPECT_TRUE(Contains(trace, "# token image not written: ")) << trace;
    EXPECT_TRUE(Contains(trace, what)) << trace;
}

// A read-only image in a read-only directory: the commit has to replace the image and
// cannot create its temporary file. Root ignores permissions unless it gives up the
// capabilities that let it (dropped from the bounding set for the child).
TEST_F(ImageWriteTest, ReadOnlyDirectoryNamesTheFileAndTheReason) {
    const auto image = token_dir() / "port-21.qxt";
    ASSERT_EQ(::chmod(image.c_str(), 0400), 0);
    ASSERT_EQ(::chmod(token_dir().c_str(), 0500), 0);
    std::vector<std::string> wrapper;
    if (::geteuid() == 0) {
        if (::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "running as root without setpriv";
        wrapper = {kSetpriv, "--bounding-set=-dac_override,-dac_read_search", "--"};
        const RunResult probe = RunProgram(kSetpriv, {wrapper[1], "--", "/bin/sh", "-c",
                                                      "touch '" + (token_dir() / "probe").string() + "'"}, {});
        if (probe.exit_code == 0) GTEST_SKIP() << "permissions do not bind root here";
    }
    const RunResult r = wrapper.empty() ? Tool(Issue()) : ToolVia(wrapper, Issue());
    ExpectNamed(r, ReadAll(trace_), "cannot create " + image.string() + ".tmp: Permission denied");
}

// A file size limit below the image's slots: the tool must not die of SIGXFSZ but say
// that the limit was reached.
TEST_F(ImageWriteTest, FileSizeLimitIsNamed) {
    if (::access(kPrlimit, X_OK) != 0) GTEST_SKIP() << "no prlimit";
    const RunResult r = ToolVia({kPrlimit, "--fsize=4096", "--"}, Issue());
    ExpectNamed(r, ReadAll(trace_), "the file size limit was reached");
    // The image still opens: the refused commit changed nothing.
    const RunResult info = Tool({"token", "info"});
    EXPECT_EQ(info.exit_code, 0) << info.err;
    EXPECT_TRUE(Contains(info.out, "blank card")) << info.out;
}

}  // namespace
}  // namespace qx::tools::testing
