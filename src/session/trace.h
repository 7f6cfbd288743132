// The APDU trace: QXAPP_TRACE=stderr or QXAPP_TRACE=<file> writes every exchange with the
// reader, one line each:
//   > 00A4000002ADF1     command APDU, uppercase hex
//   < 6F0A...9000        response data then SW1 SW2
//   # open port 21       comments: port, card and reset events
// Secret data is written as '*', two per byte, header and Lc kept: VERIFY (INS 20), CHANGE
// PIN (5E), UNBLOCK (24), WRITE KEY (D4), EXTERNAL AUTHENTICATE with a PIN key (82, P2 01
// or 02), and every command sent inside a MaskedScope. Trace files are created mode 0600.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <qxapp/trace.h>

namespace qx::trace {

namespace detail {
extern std::atomic<int> g_state;  // 0 = not configured yet, 1 = off, 2 = on
void ConfigureFromEnvironment();
}  // namespace detail

// Cheap enough for every APDU: one relaxed load once configured.
inline bool Enabled() {
    int s = detail::g_state.load(std::memory_order_acquire);
    if (s == 0) {
        detail::ConfigureFromEnvironment();
        s = detail::g_state.load(std::memory_order_acquire);
    }
    return s == 2;
}

void Command(std::span<const uint8_t> apdu);
void Response(std::span<const uint8_t> data, uint16_t sw);
void Comment(std::string_view text);

// While one lives, commands sent from this thread have their data masked: for code that
// writes keys with general commands (a private key blob through UPDATE BINARY).
class MaskedScope {
public:
    MaskedScope();
    ~MaskedScope();
    MaskedScope(const MaskedScope&) = delete;
    MaskedScope& operator=(const MaskedScope&) = delete;
};

// The text of one command line (without "> "), masked as it would be written.
std::string FormatCommand(std::span<const uint8_t> apdu);

}  // namespace qx::trace
