// token serve: puts a virtual token into pcscd as the card of a vsmartcard vpcd reader,
// so that every PC/SC program sees it.
//
// vpcd (the pcscd driver) listens; we are its card and connect to it. Every message, both
// ways, is a 2-byte big-endian length and that many bytes. A 1-byte message from vpcd is
// a control: 00 power off, 01 power on, 02 reset, 04 get ATR (answered with the ATR).
// Any longer one is a command APDU, answered with response data and SW1 SW2. The card is
// the same VirtualToken the in-process reader uses: it holds the image's lock while we
// run, and commits every change to the image before the answer leaves.
//
// vpcd answers each command only after the card's reply; with Nagle's algorithm and
// delayed ACKs in the way a command costs tens of milliseconds. Hence TCP_NODELAY, each
// message in one write, and TCP_QUICKACK re-armed after every read (Linux clears it).
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <qxapp/status.h>
#include <qxtoken/token.h>

#include "tool.h"

namespace qx::tool {
namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

constexpr int kPollMs = 200;
constexpr int kRetryMs = 250;

void Log(const std::string& line) { std::cerr << "qxtool token serve: " << line << std::endl; }

struct Endpoint {
    std::string host;
    std::string port;
};

std::optional<Endpoint> ParseEndpoint(const std::string& text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
    Endpoint e{text.substr(0, colon), text.substr(colon + 1)};
    if (e.host.size() > 2 && e.host.front() == '[' && e.host.back() == ']') e.host = e.host.substr(1, e.host.size() - 2);
    if (e.port.size() > 5 || e.port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const int port = std::stoi(e.port);
    if (port < 1 || port > 65535) return std::nullopt;
    return e;
}

// Sleeps up to `ms`, returning early on a stop signal.
void Pause(int ms) {
    for (int waited = 0; waited < ms && !g_stop; waited += 50) ::usleep(50 * 1000);
}

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

std::unique_ptr<Socket> Dial(const Endpoint& e) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(e.host.c_str(), e.port.c_str(), &hints, &found) != 0) return nullptr;
    std::unique_ptr<Socket> s;
    for (addrinfo* a = found; a && !s; a = a->ai_next) {
        auto candidate = std::make_unique<Socket>(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (!*candidate) continue;
        if (::connect(candidate->fd(), a->ai_addr, a->ai_addrlen) == 0) s = std::move(candidate);
    }
    ::freeaddrinfo(found);
    if (s) {
        const int one = 1;
        ::setsockopt(s->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(s->fd(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    }
    return s;
}

enum class Io { kOk, kClosed, kStopped };

// Reads exactly n bytes; waits in short polls so that a stop signal is seen.
Io ReadExact(int fd, uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        if (g_stop) return Io::kStopped;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, kPollMs);
        if (ready < 0 && errno != EINTR) return Io::kClosed;
        if (ready <= 0) continue;
        const ssize_t r = ::recv(fd, out + got, n - got, 0);
        if (r == 0) return Io::kClosed;
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return Io::kClosed;
        }
        got += static_cast<size_t>(r);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
    return Io::kOk;
}

// One message, length and body, in one write.
bool Send(int fd, ByteView body) {
    // Answers may carry secrets (key parameters, decrypted data): wiped after sending.
    SecureBytes message(2);
    message[0] = static_cast<uint8_t>(body.size() >> 8);
    message[1] = static_cast<uint8_t>(body.size());
    message.append(body);
    size_t sent = 0;
    while (sent < message.size()) {
        const ssize_t w = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        sent += static_cast<size_t>(w);
    }
    return true;
}

class Bridge {
public:
    explicit Bridge(std::unique_ptr<token::VirtualToken> card) : card_(std::move(card)) {
        const ByteView atr = card_->Reset();
        atr_.assign(atr.begin(), atr.end());
    }

    // Serves one vpcd connection until it closes or a stop signal arrives.
    Io Serve(int fd) {
        uint8_t header[2];
        Bytes body;
        for (;;) {
            if (Io io = ReadExact(fd, header, 2); io != Io::kOk) return io;
            body.assign(static_cast<size_t>(header[0] << 8 | header[1]), 0);
            if (Io io = ReadExact(fd, body.data(), body.size()); io != Io::kOk) return io;
            if (body.size() == 1) {
                if (!Control(fd, body[0])) return Io::kClosed;
                continue;
            }
            if (body.empty()) continue;  // nothing to answer
            token::CardResponse answer = card_->Transmit(body);
            SecureBytes reply = std::move(answer.data);
            reply.push_back(static_cast<uint8_t>(answer.sw >> 8));
            reply.push_back(static_cast<uint8_t>(answer.sw));
            if (!Send(fd, reply)) return Io::kClosed;
        }
    }

    void Flush() { card_->Flush(); }

private:
    bool Control(int fd, uint8_t code) {
        switch (code) {
            case 0:  // power off: RAM is lost at the next power on; keep the count on disk
                card_->Flush();
                return true;
            case 1:  // power on
            case 2: {  // reset
                const ByteView atr = card_->Reset();
                atr_.assign(atr.begin(), atr.end());
                return true;
            }
            case 4:
                return Send(fd, atr_);
            default:
                Log("ignoring unknown control message " + Hex(ByteView(&code, 1)));
                return true;
        }
    }

    std::unique_ptr<token::VirtualToken> card_;
    Bytes atr_;
};

int RunServe(const Globals& g, const std::string& vpcd) {
    const std::optional<Endpoint> endpoint = ParseEndpoint(vpcd);
    if (!endpoint) return Error("--vpcd wants HOST:PORT (port 1-65535), not '" + vpcd + "'", kExitUsage);

    const auto image = token::ImagePath(g.port);
    std::unique_ptr<token::VirtualToken> card;
    if (const uint16_t st = token::VirtualToken::Open(image, &card); st != kSwSuccess) {
        Fail("cannot open the token image " + image.string(), st);
        if (st == kRdNoReader) std::cerr << "qxtool: create one with: qxtool token create --port " << g.port << "\n";
        return kExitFailed;
    }
    Bridge bridge(std::move(card));

    struct sigaction action{};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const std::string where = endpoint->host + ":" + endpoint->port;
    Log("serving " + image.string() + " to vpcd at " + where);
    bool waiting_logged = false;
    while (!g_stop) {
        std::unique_ptr<Socket> link = Dial(*endpoint);
        if (!link) {
            if (!waiting_logged) Log("waiting for vpcd at " + where + " (is pcscd running with vsmartcard-vpcd?)");
            waiting_logged = true;
            Pause(kRetryMs);
            continue;
        }
        waiting_logged = false;
        Log("connected to vpcd at " + where);
        const Io io = bridge.Serve(link->fd());
        bridge.Flush();
        if (io == Io::kClosed) Log("vpcd closed the connection; reconnecting");
    }
    bridge.Flush();
    Log("stopped; token image committed");
    return kExitOk;
}

}  // namespace

void AddServeCommand(CLI::App& token, Globals& g) {
    auto vpcd = std::make_shared<std::string>("127.0.0.1:35963");
    auto* serve = token.add_subcommand(
        "serve",
        "Serve the token at --port to pcscd as the card of a vpcd reader (vsmartcard-vpcd), until SIGINT/SIGTERM");
    serve->add_option("--vpcd", *vpcd,
                      "vpcd's address: 35963 is reader \"Virtual PCD 00 00\", 35964 reader \"Virtual PCD 00 01\"")
        ->capture_default_str();
    serve->callback([&g, vpcd] { g.action = [&g, vpcd] { return RunServe(g, *vpcd); }; });
}

}  // namespace qx::tool
