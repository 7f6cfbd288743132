/*
 * Starts a program as a child through posix_spawn, with its standard input, output and error wired
 * to three pipes, and collects both outputs until each pipe reaches end of file or the deadline
 * passes. The child's environment is rebuilt from this process's variables, minus every QXAPP_ and
 * QXTOOL_ one, followed by the caller's `env`. Input is written in one go and its pipe closed, so
 * the child sees end of file. A poll loop then drains stdout and stderr together and sends SIGKILL
 * at the deadline; waitpid reaps the child in every case, and exit_code is set only for a normal
 * exit that did not time out.
 */
#include "tools/tool_runner.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qx::tools::testing {
namespace {

// Keeps the parent's own settings out of the child, so only what the caller passes in `env`
// reaches it.
bool Ours(std::string_view entry) { return entry.starts_with("QXAPP_") || entry.starts_with("QXTOOL_"); }

// Owns both ends of one pipe, so every early return closes whatever descriptors are still open.
// Close sets the end to -1, which stops the destructor closing it twice and tells the poll loop
// that stream is finished.
struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    void Close(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
};

}  // namespace

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& input,
                     int timeout_seconds) {
    RunResult result;
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e)
        if (!Ours(*e)) env_strings.emplace_back(*e);
    for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
    std::vector<char*> envp, argv;
    // envp and argv point into env_strings and arg_strings, which must stay alive and unchanged
    // until posix_spawn has returned.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // argv[0] is the program path itself, followed by the caller's arguments.
    std::vector<std::string> arg_strings{program};
    arg_strings.insert(arg_strings.end(), args.begin(), args.end());
    for (auto& s : arg_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    Pipe in, out, err;
    // O_CLOEXEC keeps all six original ends out of the child, which gets only the dup2 copies on
    // 0, 1 and 2, because dup2 clears that flag on the copy. If a pipe cannot be made, the result
    // has exit_code -1 and an empty err.
    if (::pipe2(in.fd, O_CLOEXEC) != 0 || ::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
    pid_t pid = -1;
    // posix_spawn returns the error number itself rather than setting errno, hence
    // strerror(spawned).
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        result.err = "cannot start " + program + ": " + std::strerror(spawned);
        return result;
    }
    // The parent must drop the child's ends: while it still held a write end of out or err, its
    // reads on that pipe would never see end of file.
    in.Close(0);
    out.Close(1);
    err.Close(1);
    // Inputs here are a few bytes: far below the pipe's capacity, so this cannot block.
    if (!input.empty() && ::write(in.fd[1], input.data(), input.size()) < 0) result.err = "write to stdin failed";
    // Closing the write end gives the child end of file on stdin, also when `input` is empty.
    in.Close(1);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    bool timed_out = false;
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
        // The remaining time is recomputed on each pass and also serves as poll's timeout; with
        // the default 120 s, the first poll waits at most 120000 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        // A finished stream has fd -1, which poll ignores, so one stream can end before the other.
        pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
        // EINTR simply starts a new pass; any other poll error stops collecting, and the child is
        // then only waited for.
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        Pipe* pipes[2] = {&out, &err};
        std::string* sinks[2] = {&result.out, &result.err};
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR also lead to a read, so a closed pipe yields 0 and is closed
            // instead of being polled forever.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) sinks[i]->append(buffer, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR) pipes[i]->Close(0);
        }
    }
    int status = 0;
    // Retries only on EINTR; this reaps the child, so no zombie is left, also after a SIGKILL.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A timed-out or signal-terminated child keeps exit_code at -1.
    if (!timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

}  // namespace qx::tools::testing
