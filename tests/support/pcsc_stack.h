// The real PC/SC stack for tests and benchmarks: a pcscd of our own in the foreground,
// with vsmartcard's vpcd driver on a free pair of TCP ports, and `qxtool token serve`
// putting a virtual token into vpcd's first (or second) reader.
//
// pcscd keeps its socket at the compiled-in /run/pcscd (pcsc-lite 1.9 reads
// PCSCLITE_CSOCK_NAME in the client library only), so a pcscd that already runs there
// cannot be shared or replaced: Start() then declines with a reason, as it does when
// pcscd or the vpcd driver is missing or pcscd cannot start (no permission for /run).
// Everything started is stopped by pid in Stop() and in the destructor, and dies with
// the test process (PR_SET_PDEATHSIG) if that is killed first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

namespace qx::testing {

class PcscStack {
public:
    explicit PcscStack(std::filesystem::path qxtool);
    ~PcscStack();
    PcscStack(const PcscStack&) = delete;
    PcscStack& operator=(const PcscStack&) = delete;

    /// Starts pcscd and waits for vpcd's readers. Empty on success, else why not.
    std::string StartPcscd();
    /// Stops pcscd (SIGTERM, then SIGKILL after 5 s). The bridge keeps running.
    void StopPcscd();

    /// Serves the image of `port` in `token_dir` to reader `slot` (0 or 1) and waits for
    /// the card. Empty on success, else why not.
    std::string StartBridge(const std::filesystem::path& token_dir, int port = 21, int slot = 0);
    /// Stops the bridge with `signal` and returns its exit status (128 + n when a signal
    /// ended it, -1 when there was none).
    int StopBridge(int signal = SIGTERM);

    /// Until `slot` has (or has no) card, at most `timeout`.
    bool WaitForCard(int slot, bool present = true,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    /// "Virtual PCD 00 00" for slot 0.
    static std::string ReaderName(int slot);
    int vpcd_port() const { return vpcd_port_; }
    bool pcscd_running() const { return pcscd_ > 0; }
    /// The end of pcscd's and the bridge's logs, for failure messages.
    std::string Logs() const;

    void Stop();

private:
    std::filesystem::path qxtool_;
    std::filesystem::path dir_;
    pid_t pcscd_ = -1;
    pid_t bridge_ = -1;
    int vpcd_port_ = 0;
};

/// Stops a child: `signal`, then SIGKILL after `grace`. Returns the exit status as
/// StopBridge describes it.
int StopChild(pid_t pid, int signal, std::chrono::milliseconds grace = std::chrono::seconds(5));

}  // namespace qx::testing
