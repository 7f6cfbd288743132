// The demo program, run once as scripts/demo.sh runs it.
#include "tools/tool_fixture.h"

namespace qx::tools::testing {
namespace {

TEST(DemoTest, RunsEveryStepAndCleansUp) {
    // Whatever the caller's reader or dialog settings, the demo brings its own.
    const RunResult r = RunProgram(QX_QXDEMO_PATH, {}, {{"QXAPP_READER", "pcsc"}, {"QXAPP_PIN_UI", "tty"}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    for (const char* line : {
             "    record  1  ADF1  active  QX CSP\n",
             "    record 10  ADFA  free\n",
             "    record  2  ADF2  active  demo-container\n",
             "    selected directory ADF2\n",
             "    -> 63C4 verification failed, 4 tries left   (as expected)\n",
             "demo finished: every step answered as expected\n",
         }) {
        EXPECT_TRUE(Contains(r.out, line)) << line << "\n" << r.out;
    }
    EXPECT_FALSE(Contains(r.out, "UNEXPECTED")) << r.out;

    // The temporary token directory is gone afterwards.
    const std::string marker = "(temporary directory ";
    const size_t at = r.out.find(marker);
    ASSERT_NE(at, std::string::npos) << r.out;
    const size_t end = r.out.find(')', at);
    const std::string dir = r.out.substr(at + marker.size(), end - at - marker.size());
    EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
}

}  // namespace
}  // namespace qx::tools::testing
