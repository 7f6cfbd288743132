// Runs a built program (qxtool, qxdemo) as a child process with a controlled
// environment and collects its exit status and output.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qx::tools::testing {

struct RunResult {
    int exit_code = -1;  // -1: killed (time-out) or could not start
    std::string out;
    std::string err;
};

/// Runs `program` with `args`. The environment is this process's without any QXAPP_*
/// or QXTOOL_* variable, plus `env`. Standard input is `input`. A child still running
/// after `timeout_seconds` is killed.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& input = "",
                     int timeout_seconds = 120);

}  // namespace qx::tools::testing
