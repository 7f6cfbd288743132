// Runs the built qxtool against a private token directory: virtual reader, no PIN
// dialog (every dialog cancelled), a private empty system directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "token/temp_dir.h"
#include "tools/tool_runner.h"

namespace qx::tools::testing {

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        std::filesystem::create_directories(dir_.path() / "etc");
    }

    std::filesystem::path token_dir() const { return dir_.path() / "tokens"; }

    std::map<std::string, std::string> BaseEnv() const {
        return {{"QXAPP_TOKEN_DIR", token_dir().string()},
                {"QXAPP_READER", "virtual"},
                {"QXAPP_PIN_UI", "none"},
                {"QXAPP_SYSCONFDIR", (dir_.path() / "etc").string()}};
    }

    RunResult Tool(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {},
                   const std::string& input = "") const {
        auto env = BaseEnv();
        for (const auto& [k, v] : extra) env[k] = v;
        return RunProgram(QX_QXTOOL_PATH, args, env, input);
    }

    // A PIN file (mode 0600) with these lines.
    std::string PinFile(const std::string& name, const std::string& content) const {
        const auto path = dir_.path() / name;
        std::ofstream(path) << content;
        ::chmod(path.c_str(), 0600);
        return path.string();
    }

    // A new token on `port`, issued with these PINs (through a PIN file).
    void Issued(const std::string& admin = "88888888", const std::string& user = "1234", int port = 21) {
        const std::string p = std::to_string(port);
        ASSERT_EQ(Tool({"token", "create", "--port", p}).exit_code, 0);
        const RunResult r = Tool({"card", "issue", "--port", p, "--pin-file", PinFile("issue-pins", admin + "\n" + user + "\n")});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }

    RunResult VerifyPin(const std::string& pin, int port = 21) const {
        return Tool({"pin", "verify", "--pin-env", "--port", std::to_string(port)}, {{"QXTOOL_USER_PIN", pin}});
    }

private:
    qx::token::testing::TempDir dir_;
};

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace qx::tools::testing
