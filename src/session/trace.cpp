#include "session/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/hex.h"
#include "platform/reader/reader_notes.h"

namespace qx::trace {

namespace detail {
std::atomic<int> g_state{0};
}

namespace {

std::mutex g_mutex;
FILE* g_out = nullptr;
bool g_owned = false;

void CloseLocked() {
    if (g_owned && g_out) std::fclose(g_out);
    g_out = nullptr;
    g_owned = false;
}

void ConfigureLocked(const std::string& target) {
    CloseLocked();
    if (target == "stderr") {
        g_out = stderr;
    } else if (!target.empty()) {
        // Even masked, a trace shows challenges, card answers and key file contents:
        // only its owner reads it.
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            g_out = ::fdopen(fd, "a");
            if (!g_out) ::close(fd);
        }
        g_owned = g_out != nullptr;
    }
    detail::g_state.store(g_out ? 2 : 1, std::memory_order_release);
    // A reader back end's notes (why a token image could not be written) are comments.
    SetReaderNoteSink(g_out ? &Comment : nullptr);
}

void WriteLine(const std::string& line) {
    std::lock_guard lock(g_mutex);
    if (!g_out) return;
    std::fputs(line.c_str(), g_out);
    std::fputc('\n', g_out);
    std::fflush(g_out);
}

}  // namespace

void detail::ConfigureFromEnvironment() {
    std::lock_guard lock(g_mutex);
    if (g_state.load(std::memory_order_acquire) != 0) return;
    const char* env = std::getenv("QXAPP_TRACE");
    ConfigureLocked(env ? env : "");
}

void Configure(const std::string& target) {
    std::lock_guard lock(g_mutex);
    ConfigureLocked(target);
}

namespace {

thread_local int t_masked_scopes = 0;

// Commands whose data is a PIN or a key, in any form: a wrapped key can be unwrapped by
// anyone who knows the wrapping key, and a PIN key's cryptogram next to its challenge
// allows guessing the PIN offline.
bool DataIsSecret(std::span<const uint8_t> apdu) {
    const uint8_t ins = apdu[1];
    const uint8_t p2 = apdu[3];
    switch (ins) {
    case 0x20:  // VERIFY
    case 0x5E:  // CHANGE PIN
    case 0x24:  // UNBLOCK PIN
    case 0xD4:  // WRITE KEY
        return true;
    case 0x82:  // EXTERNAL AUTHENTICATE with the user or administrator PIN key
        return p2 == 0x01 || p2 == 0x02;
    default:
        return t_masked_scopes > 0;
    }
}

}  // namespace

MaskedScope::MaskedScope() { ++t_masked_scopes; }
MaskedScope::~MaskedScope() { --t_masked_scopes; }

std::string FormatCommand(std::span<const uint8_t> apdu) {
    std::string s;
    s.reserve(apdu.size() * 2);
    if (apdu.size() <= 5 || !DataIsSecret(apdu)) {
        AppendHex(s, apdu);
        return s;
    }
    AppendHex(s, apdu.first(5));
    s.append((apdu.size() - 5) * 2, '*');
    return s;
}

void Command(std::span<const uint8_t> apdu) {
    if (!Enabled()) return;
    WriteLine("> " + FormatCommand(apdu));
}

void Response(std::span<const uint8_t> data, uint16_t sw) {
    if (!Enabled()) return;
    std::string s = "< ";
    AppendHex(s, data);
    const uint8_t sw_bytes[2] = {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)};
    AppendHex(s, sw_bytes);
    WriteLine(s);
}

void Comment(std::string_view text) {
    if (!Enabled()) return;
    WriteLine("# " + std::string(text));
}

}  // namespace qx::trace
