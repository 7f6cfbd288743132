#include "session/trace.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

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
        g_out = std::fopen(target.c_str(), "a");
        g_owned = g_out != nullptr;
    }
    detail::g_state.store(g_out ? 2 : 1, std::memory_order_release);
}

void AppendHex(std::string& s, std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (uint8_t b : bytes) {
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 15]);
    }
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

std::string FormatCommand(std::span<const uint8_t> apdu) {
    std::string s;
    s.reserve(apdu.size() * 2);
    const bool pin_bearing = apdu.size() > 5 && (apdu[1] == 0x20 || apdu[1] == 0x5E);
    if (!pin_bearing) {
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
