#include "platform/reader/pcsc_reader.h"

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <qxapp/status.h>

namespace qx {
namespace {

// Longest short-form answer: 256 data bytes and SW1 SW2.
constexpr DWORD kMaxAnswer = 258;
constexpr size_t kMaxAtr = 33;

uint16_t MapError(LONG rv) {
    switch (rv) {
        case SCARD_E_NO_SERVICE:
        case SCARD_E_SERVICE_STOPPED: return kRdNoService;
        case SCARD_E_NO_SMARTCARD:
        case SCARD_W_UNPOWERED_CARD:
        case SCARD_W_UNRESPONSIVE_CARD: return kRdNoCard;
        case SCARD_W_RESET_CARD:
        case SCARD_W_REMOVED_CARD:
        case SCARD_E_SHARING_VIOLATION: return kRdInUse;
        case SCARD_E_UNKNOWN_READER:
        case SCARD_E_NO_READERS_AVAILABLE:
        case SCARD_E_READER_UNAVAILABLE: return kRdNoReader;
        case SCARD_E_INVALID_HANDLE: return kRdInvalidHandle;
        case SCARD_E_INSUFFICIENT_BUFFER: return kRdAnswerTooLarge;
        default: return kRdTransmission;
    }
}

class PcscReader final : public ReaderLibrary {
public:
    ~PcscReader() override {
        for (auto& [handle, port] : ports_) Release(port);
    }

    uint16_t IfdOpenPort(int16_t port, uint16_t, int16_t, uint32_t* handle) override {
        if (!handle) return kRdInvalidHandle;
        int index = -1;
        if (port >= 21 && port <= 24) index = port - 21;
        else if (port >= 0 && port <= 4) index = port;
        if (index < 0) return kRdNoReader;

        Port p;
        LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &p.context);
        if (rv != SCARD_S_SUCCESS) return MapError(rv);
        std::vector<std::string> names;
        if (uint16_t st = ListReaders(p.context, names); st != kSwSuccess) {
            SCardReleaseContext(p.context);
            return st;
        }
        if (static_cast<size_t>(index) >= names.size()) {
            SCardReleaseContext(p.context);
            return kRdNoReader;
        }
        p.reader = names[static_cast<size_t>(index)];
        std::lock_guard lock(mutex_);
        uint32_t h = next_handle_++;
        if (next_handle_ == 0) next_handle_ = 1;
        ports_[h] = std::move(p);
        *handle = h;
        return kSwSuccess;
    }

    uint16_t IfdClosePort(uint32_t handle) override {
        std::lock_guard lock(mutex_);
        auto it = ports_.find(handle);
        if (it == ports_.end()) return kRdInvalidHandle;
        Release(it->second);
        ports_.erase(it);
        return kSwSuccess;
    }

    uint16_t IfdSetTimeOut(uint32_t handle, uint32_t, uint32_t) override {
        // PC/SC has no per-port time-out; the service applies its own.
        std::lock_guard lock(mutex_);
        return ports_.count(handle) ? kSwSuccess : kRdInvalidHandle;
    }

    uint16_t IfdOpenCard(uint32_t handle, int16_t) override {
        std::lock_guard lock(mutex_);
        Port* p = Find(handle);
        if (!p) return kRdInvalidHandle;
        return Connect(*p);
    }

    uint16_t IfdCloseCard(uint32_t handle, int16_t) override {
        std::lock_guard lock(mutex_);
        Port* p = Find(handle);
        if (!p) return kRdInvalidHandle;
        if (!p->connected) return kSwSuccess;
        LONG rv = SCardDisconnect(p->card, SCARD_LEAVE_CARD);
        p->connected = false;
        return rv == SCARD_S_SUCCESS ? kSwSuccess : MapError(rv);
    }

    uint16_t IfdResetCard(uint32_t handle, uint8_t* atr, int16_t* atr_length, int16_t) override {
        if (atr_length) *atr_length = 0;
        if (!atr || !atr_length) return kRdInvalidHandle;
        std::lock_guard lock(mutex_);
        Port* p = Find(handle);
        if (!p) return kRdInvalidHandle;
        if (!p->connected) {
            if (uint16_t st = Connect(*p); st != kSwSuccess) return st;
        }
        DWORD protocol = 0;
        LONG rv = SCardReconnect(p->card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                 SCARD_RESET_CARD, &protocol);
        if (rv != SCARD_S_SUCCESS) return MapError(rv);
        p->protocol = protocol;
        BYTE buffer[MAX_ATR_SIZE];
        DWORD atr_len = sizeof buffer, state = 0, proto = 0, name_len = 0;
        rv = SCardStatus(p->card, nullptr, &name_len, &state, &proto, buffer, &atr_len);
        if (rv != SCARD_S_SUCCESS) return MapError(rv);
        size_t n = atr_len < kMaxAtr ? atr_len : kMaxAtr;
        std::memcpy(atr, buffer, n);
        *atr_length = static_cast<int16_t>(n);
        return kSwSuccess;
    }

    uint16_t IfdTransmit(uint32_t handle, const uint8_t* command, int16_t command_length,
                         uint8_t* response, int16_t* response_length, int16_t) override {
        int16_t capacity = response_length ? *response_length : 0;
        if (response_length) *response_length = 0;
        if (!command || command_length < 4 || !response_length || capacity < 0 ||
            (capacity > 0 && !response))
            return kRdTransmission;
        std::lock_guard lock(mutex_);
        Port* p = Find(handle);
        if (!p) return kRdInvalidHandle;
        if (!p->connected) return kRdNoCard;
        const SCARD_IO_REQUEST* pci = p->protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
        BYTE answer[kMaxAnswer];
        DWORD answer_len = sizeof answer;
        LONG rv = SCardTransmit(p->card, pci, command, static_cast<DWORD>(command_length), nullptr,
                                answer, &answer_len);
        if (rv != SCARD_S_SUCCESS) return MapError(rv);
        if (answer_len < 2) return kRdTransmission;
        DWORD data_len = answer_len - 2;
        if (data_len > static_cast<DWORD>(capacity)) return kRdAnswerTooLarge;
        std::memcpy(response, answer, data_len);
        *response_length = static_cast<int16_t>(data_len);
        return static_cast<uint16_t>(answer[data_len] << 8 | answer[data_len + 1]);
    }

private:
    struct Port {
        SCARDCONTEXT context = 0;
        std::string reader;
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        bool connected = false;
    };

    static uint16_t ListReaders(SCARDCONTEXT context, std::vector<std::string>& names) {
        DWORD len = 0;
        LONG rv = SCardListReaders(context, nullptr, nullptr, &len);
        if (rv == SCARD_E_NO_READERS_AVAILABLE) return kRdNoReader;
        if (rv != SCARD_S_SUCCESS) return MapError(rv);
        std::vector<char> buffer(len + 1, '\0');
        rv = SCardListReaders(context, nullptr, buffer.data(), &len);
        if (rv != SCARD_S_SUCCESS) return MapError(rv);
        for (const char* s = buffer.data(); *s; s += std::strlen(s) + 1) names.emplace_back(s);
        return kSwSuccess;
    }

    static uint16_t Connect(Port& p) {
        if (p.connected) return kSwSuccess;
        DWORD protocol = 0;
        LONG rv = SCardConnect(p.context, p.reader.c_str(), SCARD_SHARE_SHARED,
                               SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &p.card, &protocol);
        if (rv != SCARD_S_SUCCESS) return MapError(rv);
        p.protocol = protocol;
        p.connected = true;
        return kSwSuccess;
    }

    static void Release(Port& p) {
        if (p.connected) SCardDisconnect(p.card, SCARD_LEAVE_CARD);
        p.connected = false;
        if (p.context) SCardReleaseContext(p.context);
        p.context = 0;
    }

    Port* Find(uint32_t handle) {
        auto it = ports_.find(handle);
        return it == ports_.end() ? nullptr : &it->second;
    }

    std::mutex mutex_;
    std::map<uint32_t, Port> ports_;
    uint32_t next_handle_ = 1;
};

}  // namespace

std::shared_ptr<ReaderLibrary> CreatePcscReader() { return std::make_shared<PcscReader>(); }

}  // namespace qx
