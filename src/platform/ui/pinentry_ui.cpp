#include "platform/ui/pinentry_ui.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <qxapp/pin_ui.h>

#include "platform/ui/assuan.h"
#include "platform/ui/child_process.h"
#include "platform/ui/secure_string.h"
#include "platform/ui/ui_text.h"

namespace qx {
namespace {

// pinentry cannot limit what is typed. A longer PIN is never cut to 16 bytes (that would
// silently prove a different PIN): the user is told and asked again, a few times at most.
constexpr int kMaxPinAttempts = 5;
constexpr char kPinLengthError[] = "PIN长度错误!";
constexpr std::chrono::milliseconds kByeWait{1000};

class Session {
public:
    enum class Outcome { kOk, kErr, kBroken };
    struct Reply {
        Outcome outcome = Outcome::kBroken;
        uint32_t code = 0;
        bool ok() const { return outcome == Outcome::kOk; }
    };

    explicit Session(const PinentryUi::Options& options) : options_(options) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        Close();
        if (tty_ >= 0) ::close(tty_);
    }

    bool Open() {
        if (Start()) return true;
        broken_ = true;  // nothing worth a BYE: end it without waiting
        return false;
    }

    // A SET... command. False only when the program stopped answering.
    bool Set(std::string_view verb, std::string_view argument) {
        return Transact(AssuanCommand(verb, argument), nullptr).outcome != Outcome::kBroken;
    }

    Reply Transact(const std::string& line, SecureBytes* data) {
        if (broken_ || !child_.Write(line, Deadline())) {
            broken_ = true;
            return {};
        }
        return ReadReply(data);
    }

    void Close() {
        if (closed_) return;
        closed_ = true;
        // A pinentry that has answered everything so far gets a moment to say goodbye
        // and put its terminal back; any other is ended at once.
        if (!broken_) {
            const auto moment = ChildProcess::Clock::now() + kByeWait;
            if (child_.Write("BYE\n", moment)) {
                SecureBytes raw;
                child_.ReadLine(raw, moment, kAssuanMaxLine);
            }
            child_.Finish(kByeWait);
        } else {
            child_.Finish(std::chrono::milliseconds(0));
        }
    }

private:
    bool Start() {
        if (!child_.Start(options_.program)) return false;
        if (!options_.ttyname.empty()) {
            // Held only to notice a hang-up of the terminal pinentry works on.
            tty_ = ::open(options_.ttyname.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        }
        if (!ReadReply(nullptr).ok()) return false;  // the greeting
        // Options a pinentry does not know are answered with ERR and do no harm.
        if (!options_.ttyname.empty() && !Option("ttyname=" + options_.ttyname)) return false;
        if (!options_.ttytype.empty() && !Option("ttytype=" + options_.ttytype)) return false;
        if (!options_.lc_ctype.empty() && !Option("lc-ctype=" + options_.lc_ctype)) return false;
        if (options_.pinentry_timeout_seconds > 0 &&
            !Set("SETTIMEOUT", std::to_string(options_.pinentry_timeout_seconds)))
            return false;
        return true;
    }

    bool Option(const std::string& option) {
        return Transact(AssuanCommand("OPTION", option), nullptr).outcome != Outcome::kBroken;
    }

    ChildProcess::Clock::time_point Deadline() const {
        return ChildProcess::Clock::now() + options_.read_timeout;
    }

    // Reads up to the OK or ERR that ends the answer; D lines go to `data`.
    Reply ReadReply(SecureBytes* data) {
        SecureBytes raw;
        while (true) {
            if (child_.ReadLine(raw, Deadline(), kAssuanMaxLine, tty_) != ChildProcess::ReadResult::kLine)
                break;
            std::string_view line(reinterpret_cast<const char*>(raw.data()), raw.size());
            switch (ClassifyAssuanLine(line)) {
                case AssuanReply::kOk:
                    return {Outcome::kOk, 0};
                case AssuanReply::kErr:
                    return {Outcome::kErr, AssuanErrorCode(line)};
                case AssuanReply::kData:
                    if (data && !AssuanDecodeData(line.substr(std::min<size_t>(2, line.size())), *data)) {
                        broken_ = true;
                        return {};
                    }
                    continue;
                case AssuanReply::kStatus:
                case AssuanReply::kComment:
                    continue;
                case AssuanReply::kInquire:
                    // We never announce anything a pinentry could ask about; decline.
                    if (!child_.Write("CAN\n", Deadline())) break;
                    continue;
                case AssuanReply::kUnknown:
                    break;
            }
            break;
        }
        broken_ = true;
        return {};
    }

    const PinentryUi::Options& options_;
    ChildProcess child_;
    int tty_ = -1;
    bool broken_ = false;
    bool closed_ = false;
};

bool SetCommon(Session& s, const std::string& title, const std::string& text) {
    return s.Set("SETTITLE", title) && s.Set("SETDESC", DisplayText(text)) &&
           s.Set("SETOK", "确定") && s.Set("SETCANCEL", "取消");
}

// One GETPIN, asked again while the answer is longer than 16 bytes or holds a NUL.
bool GetPin(Session& s, std::string& pin) {
    for (int attempt = 0; attempt < kMaxPinAttempts; ++attempt) {
        SecureBytes typed;
        if (!s.Transact("GETPIN\n", &typed).ok()) return false;  // cancel, timeout, failure
        const bool has_nul = !typed.empty() && std::memchr(typed.data(), 0, typed.size()) != nullptr;
        if (typed.size() <= qx::kMaxPinLength && !has_nul) {
            WipeString(pin);
            pin.assign(reinterpret_cast<const char*>(typed.data()), typed.size());
            return true;
        }
        if (!s.Set("SETERROR", kPinLengthError)) return false;
    }
    return false;
}

std::string ControllingTerminal() {
    char name[256];
    for (int fd : {0, 1, 2}) {
        if (::isatty(fd) && ::ttyname_r(fd, name, sizeof name) == 0) return name;
    }
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return {};
    ::close(fd);
    return "/dev/tty";  // pinentry, in our session, opens the same terminal through it
}

std::string LocaleCtype() {
    auto usable = [](const char* v) {
        return v && *v && std::strcmp(v, "C") != 0 && std::strcmp(v, "POSIX") != 0;
    };
    const char* current = std::setlocale(LC_CTYPE, nullptr);
    if (usable(current)) return current;
    for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = std::getenv(var);
        if (v && *v) return usable(v) ? v : "C.UTF-8";
    }
    // Our texts are UTF-8; a "C" locale would make pinentry mangle them.
    return "C.UTF-8";
}

}  // namespace

int PinTimeoutSeconds() {
    const char* env = std::getenv("QXAPP_PIN_TIMEOUT");
    if (env == nullptr) return 120;
    std::string_view v(env);
    int seconds = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
    if (ec != std::errc() || ptr != v.data() + v.size() || seconds < 1 || seconds > 86400) return 120;
    return seconds;
}

PinentryUi::Options PinentryUi::OptionsFromEnvironment(const std::string& program) {
    Options o;
    o.program = program;
    o.ttyname = ControllingTerminal();
    if (const char* term = std::getenv("TERM"); term && *term) o.ttytype = term;
    o.lc_ctype = LocaleCtype();
    o.pinentry_timeout_seconds = PinTimeoutSeconds();
    // A little longer than pinentry's own limit, so that it normally ends by itself and
    // puts the terminal back in order.
    o.read_timeout = std::chrono::seconds(o.pinentry_timeout_seconds + 5);
    return o;
}

PinentryUi::PinentryUi(Options options) : options_(std::move(options)), wait_(options_.wait_fd) {}

int PinentryUi::PromptPin(const std::string& title, const std::string& text, std::string& pin) {
    Session s(options_);
    if (!s.Open() || !SetCommon(s, title, text)) return 2;
    return GetPin(s, pin) ? 1 : 2;
}

int PinentryUi::PromptTwoPins(const std::string& title, const std::string& text,
                              const std::string& admin_label, const std::string& user_label,
                              std::string& admin_pin, std::string& user_pin) {
    Session s(options_);
    if (!s.Open() || !SetCommon(s, title, text)) return 0;
    if (!s.Set("SETPROMPT", admin_label) || !GetPin(s, admin_pin)) return 0;
    if (!s.Set("SETPROMPT", user_label) || !GetPin(s, user_pin)) {
        WipeString(admin_pin);
        return 0;
    }
    return 1;
}

int PinentryUi::ShowMessage(const std::string& caption, const std::string& text) {
    Session s(options_);
    if (!s.Open() || !SetCommon(s, caption, text)) return 2;
    return s.Transact("CONFIRM\n", nullptr).ok() ? 1 : 2;
}

void PinentryUi::ShowWait(const std::string& text) { wait_.Show(text); }

void PinentryUi::CloseWait() { wait_.Close(); }

}  // namespace qx
