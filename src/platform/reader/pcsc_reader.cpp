#include "platform/reader/pcsc_reader.h"

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <qxapp/reader_transactions.h>
#include <qxapp/status.h>

namespace qx {
namespace {

// Longest short-form answer: 256 data bytes and SW1 SW2.
constexpr DWORD kMaxAnswer = 258;
constexpr size_t kMaxAtr = 33;
constexpr DWORD kProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;

// What a failed pcsc-lite call means for the port, besides its status.
enum class Loss {
    kNone,        // the connection to the card is still good
    kCard,        // the card handle is gone (card removed, reset, or no card): connect again
    kService,     // pcscd went away or restarted: the context is gone too
};

struct Mapped {
    uint16_t status;
    Loss loss;
};

Mapped Map(LONG rv) {
    switch (rv) {
        case SCARD_E_NO_SERVICE:
        case SCARD_E_SERVICE_STOPPED:
        case SCARD_E_INVALID_HANDLE:   // our card handle is unknown to a restarted pcscd
        case SCARD_F_COMM_ERROR:       // the socket to pcscd broke
            return {kRdNoService, Loss::kService};
        case SCARD_W_RESET_CARD:
        case SCARD_W_REMOVED_CARD:
            return {kRdCardReset, Loss::kCard};
        case SCARD_E_NO_SMARTCARD:
        case SCARD_W_UNPOWERED_CARD:
        case SCARD_W_UNRESPONSIVE_CARD:
        case SCARD_W_UNSUPPORTED_CARD:
        case SCARD_E_CARD_UNSUPPORTED:
            return {kRdNoCard, Loss::kCard};
        case SCARD_E_SHARING_VIOLATION:
            return {kRdInUse, Loss::kNone};
        case SCARD_E_UNKNOWN_READER:
        case SCARD_E_NO_READERS_AVAILABLE:
        case SCARD_E_READER_UNAVAILABLE:
            return {kRdNoReader, Loss::kCard};
        case SCARD_E_INSUFFICIENT_BUFFER:
            return {kRdAnswerTooLarge, Loss::kNone};
        default:
            // SCARD_E_TIMEOUT, SCARD_E_PROTO_MISMATCH, SCARD_E_NOT_TRANSACTED,
            // SCARD_F_INTERNAL_ERROR, SCARD_E_NO_MEMORY and anything newer.
            return {kRdTransmission, Loss::kNone};
    }
}

class PcscReader final : public ReaderLibrary, public ReaderTransactions {
public:
    ~PcscReader() override {
        for (auto& [handle, port] : ports_) Release(*port);
    }

    uint16_t IfdOpenPort(int16_t port, uint16_t, int16_t, uint32_t* handle) override {
        if (!handle) return kRdInvalidHandle;
        int index = -1;
        if (port >= 21 && port <= 24) index = port - 21;
        else if (port >= 0 && port <= 4) index = port;
        if (index < 0) return kRdNoReader;

        auto p = std::make_shared<Port>();
        if (uint16_t st = EstablishContext(*p); st != kSwSuccess) return st;
        std::vector<std::string> names;
        if (uint16_t st = ListReaders(p->context, names); st != kSwSuccess) {
            Release(*p);
            return st;
        }
        if (static_cast<size_t>(index) >= names.size()) {
            Release(*p);
            return kRdNoReader;
        }
        p->reader = names[static_cast<size_t>(index)];
        std::lock_guard lock(mutex_);
        do {
            ++last_handle_;
        } while (last_handle_ == 0 || ports_.count(last_handle_));
        ports_[last_handle_] = std::move(p);
        *handle = last_handle_;
        return kSwSuccess;
    }

    uint16_t IfdClosePort(uint32_t handle) override {
        std::shared_ptr<Port> p;
        {
            std::lock_guard lock(mutex_);
            auto it = ports_.find(handle);
            if (it == ports_.end()) return kRdInvalidHandle;
            p = std::move(it->second);
            ports_.erase(it);
        }
        std::lock_guard lock(p->mutex);
        Release(*p);
        return kSwSuccess;
    }

    uint16_t IfdSetTimeOut(uint32_t handle, uint32_t, uint32_t) override {
        // PC/SC has no per-port time-out; the service applies its own.
        return Find(handle) ? kSwSuccess : kRdInvalidHandle;
    }

    uint16_t IfdOpenCard(uint32_t handle, int16_t) override {
        auto p = Find(handle);
        if (!p) return kRdInvalidHandle;
        std::lock_guard lock(p->mutex);
        return Connect(*p);
    }

    uint16_t IfdCloseCard(uint32_t handle, int16_t) override {
        auto p = Find(handle);
        if (!p) return kRdInvalidHandle;
        std::lock_guard lock(p->mutex);
        if (!p->connected) return kSwSuccess;
        const LONG rv = SCardDisconnect(p->card, SCARD_LEAVE_CARD);
        p->connected = false;
        p->in_transaction = false;
        // A card that is already gone is closed as far as we are concerned.
        if (rv == SCARD_S_SUCCESS || Map(rv).loss != Loss::kNone) return kSwSuccess;
        return Map(rv).status;
    }

    uint16_t IfdResetCard(uint32_t handle, uint8_t* atr, int16_t* atr_length, int16_t) override {
        if (atr_length) *atr_length = 0;
        auto p = Find(handle);
        if (!p) return kRdInvalidHandle;
        if (!atr || !atr_length) return kRdTransmission;
        std::lock_guard lock(p->mutex);
        if (uint16_t st = Connect(*p); st != kSwSuccess) return st;
        DWORD protocol = 0;
        LONG rv = SCardReconnect(p->card, SCARD_SHARE_SHARED, kProtocols, SCARD_RESET_CARD, &protocol);
        if (rv != SCARD_S_SUCCESS) return Fail(*p, rv);
        p->protocol = protocol;
        BYTE buffer[MAX_ATR_SIZE];
        DWORD atr_len = sizeof buffer, state = 0, proto = 0, name_len = 0;
        rv = SCardStatus(p->card, nullptr, &name_len, &state, &proto, buffer, &atr_len);
        if (rv != SCARD_S_SUCCESS) return Fail(*p, rv);
        const size_t n = atr_len < kMaxAtr ? atr_len : kMaxAtr;
        std::memcpy(atr, buffer, n);
        *atr_length = static_cast<int16_t>(n);
        return kSwSuccess;
    }

    uint16_t IfdTransmit(uint32_t handle, const uint8_t* command, int16_t command_length,
                         uint8_t* response, int16_t* response_length, int16_t) override {
        const int16_t capacity = response_length ? *response_length : 0;
        if (response_length) *response_length = 0;
        auto p = Find(handle);
        if (!p) return kRdInvalidHandle;
        if (!command || command_length < 4 || !response_length || capacity < 0 || (capacity > 0 && !response))
            return kRdTransmission;
        std::lock_guard lock(p->mutex);
        if (uint16_t st = Connect(*p); st != kSwSuccess) return st;
        const SCARD_IO_REQUEST* pci = p->protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
        BYTE answer[kMaxAnswer];
        DWORD answer_len = sizeof answer;
        const LONG rv = SCardTransmit(p->card, pci, command, static_cast<DWORD>(command_length), nullptr, answer,
                                      &answer_len);
        if (rv != SCARD_S_SUCCESS) return Fail(*p, rv);
        if (answer_len < 2 || answer_len > sizeof answer) return kRdTransmission;
        const DWORD data_len = answer_len - 2;
        if (data_len > static_cast<DWORD>(capacity)) return kRdAnswerTooLarge;
        if (data_len) std::memcpy(response, answer, data_len);
        *response_length = static_cast<int16_t>(data_len);
        return static_cast<uint16_t>(answer[data_len] << 8 | answer[data_len + 1]);
    }

    uint16_t IfdBeginTransaction(uint32_t handle) override {
        auto p = Find(handle);
        if (!p) return kRdInvalidHandle;
        std::lock_guard lock(p->mutex);
        if (uint16_t st = Connect(*p); st != kSwSuccess) return st;
        const LONG rv = SCardBeginTransaction(p->card);
        if (rv != SCARD_S_SUCCESS) return Fail(*p, rv);
        p->in_transaction = true;
        return kSwSuccess;
    }

    uint16_t IfdEndTransaction(uint32_t handle) override {
        auto p = Find(handle);
        if (!p) return kRdInvalidHandle;
        std::lock_guard lock(p->mutex);
        // A transaction that a removal, reset or restart has ended already has nothing
        // left to end.
        if (!p->connected || !p->in_transaction) return kSwSuccess;
        p->in_transaction = false;
        const LONG rv = SCardEndTransaction(p->card, SCARD_LEAVE_CARD);
        if (rv == SCARD_S_SUCCESS) return kSwSuccess;
        return Fail(*p, rv);
    }

private:
    struct Port {
        std::mutex mutex;  // one call at a time on a context and its card handle
        SCARDCONTEXT context = 0;
        bool has_context = false;
        std::string reader;
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        bool connected = false;
        bool in_transaction = false;
    };

    static uint16_t EstablishContext(Port& p) {
        if (p.has_context) return kSwSuccess;
        const LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &p.context);
        if (rv != SCARD_S_SUCCESS) {
            const Mapped m = Map(rv);
            return m.loss == Loss::kService ? kRdNoService : m.status;
        }
        p.has_context = true;
        return kSwSuccess;
    }

    static uint16_t ListReaders(SCARDCONTEXT context, std::vector<std::string>& names) {
        DWORD len = 0;
        LONG rv = SCardListReaders(context, nullptr, nullptr, &len);
        if (rv == SCARD_E_NO_READERS_AVAILABLE) return kRdNoReader;
        if (rv != SCARD_S_SUCCESS) return Map(rv).status;
        std::vector<char> buffer(len + 2, '\0');
        rv = SCardListReaders(context, nullptr, buffer.data(), &len);
        if (rv == SCARD_E_NO_READERS_AVAILABLE) return kRdNoReader;
        if (rv != SCARD_S_SUCCESS) return Map(rv).status;
        for (const char* s = buffer.data(); *s; s += std::strlen(s) + 1) names.emplace_back(s);
        return kSwSuccess;
    }

    // Connects the card if the port has no connection: after a removal, a reset by
    // another application or a pcscd restart this is where the port comes back.
    static uint16_t Connect(Port& p) {
        if (p.connected) return kSwSuccess;
        if (uint16_t st = EstablishContext(p); st != kSwSuccess) return st;
        DWORD protocol = 0;
        LONG rv = SCardConnect(p.context, p.reader.c_str(), SCARD_SHARE_SHARED, kProtocols, &p.card, &protocol);
        if (rv != SCARD_S_SUCCESS && Map(rv).loss == Loss::kService) {
            // A context made before pcscd restarted: make a new one and try once more.
            DropContext(p);
            if (uint16_t st = EstablishContext(p); st != kSwSuccess) return st;
            rv = SCardConnect(p.context, p.reader.c_str(), SCARD_SHARE_SHARED, kProtocols, &p.card, &protocol);
        }
        if (rv != SCARD_S_SUCCESS) {
            const Mapped m = Map(rv);
            if (m.loss == Loss::kService) DropContext(p);
            return m.status;
        }
        p.protocol = protocol;
        p.connected = true;
        p.in_transaction = false;
        return kSwSuccess;
    }

    // Records what a failed call lost and returns its status. The next call connects
    // again, so one removal or reset is reported exactly once.
    static uint16_t Fail(Port& p, LONG rv) {
        const Mapped m = Map(rv);
        if (m.loss == Loss::kNone) return m.status;
        if (p.connected) SCardDisconnect(p.card, SCARD_LEAVE_CARD);
        p.connected = false;
        p.in_transaction = false;
        if (m.loss == Loss::kCard) return m.status;
        DropContext(p);
        // pcscd answers again (it was restarted): the card lost its state with the old
        // service, which for the caller is a reset.
        if (EstablishContext(p) == kSwSuccess) return kRdCardReset;
        return kRdNoService;
    }

    static void DropContext(Port& p) {
        if (p.has_context) SCardReleaseContext(p.context);
        p.has_context = false;
        p.connected = false;
        p.in_transaction = false;
    }

    static void Release(Port& p) {
        if (p.connected) {
            if (p.in_transaction) SCardEndTransaction(p.card, SCARD_LEAVE_CARD);
            SCardDisconnect(p.card, SCARD_LEAVE_CARD);
        }
        DropContext(p);
    }

    std::shared_ptr<Port> Find(uint32_t handle) {
        std::lock_guard lock(mutex_);
        auto it = ports_.find(handle);
        return it == ports_.end() ? nullptr : it->second;
    }

    std::mutex mutex_;  // guards ports_ and last_handle_
    std::map<uint32_t, std::shared_ptr<Port>> ports_;
    uint32_t last_handle_ = 0;
};

}  // namespace

std::shared_ptr<ReaderLibrary> CreatePcscReader() { return std::make_shared<PcscReader>(); }

}  // namespace qx
