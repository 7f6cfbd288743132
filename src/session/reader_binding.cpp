#include "session/reader_binding.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include <qxapp/reader_transactions.h>
#include <qxapp/status.h>

#include "platform/reader/null_reader.h"
#include "platform/reader/pcsc_reader.h"
#include "platform/reader/virtual_reader.h"

namespace qx {
namespace {

// The public methods promise that no exception leaves them, but a reader back end is
// anyone's code (an application's own, or pcsc-lite's C++ neighbours): whatever one
// throws becomes the transmission status at this seam, and an out length says nothing
// was written.
//
// It offers transactions whenever the back end does, so that the session finds them
// through the guard.
class GuardedReader final : public ReaderLibrary, public ReaderTransactions {
public:
    explicit GuardedReader(std::shared_ptr<ReaderLibrary> inner) : inner_(std::move(inner)) {}

    uint16_t IfdOpenPort(int16_t port, uint16_t baud, int16_t option, uint32_t* handle) override {
        return Guard([&] { return inner_->IfdOpenPort(port, baud, option, handle); });
    }
    uint16_t IfdClosePort(uint32_t handle) override {
        return Guard([&] { return inner_->IfdClosePort(handle); });
    }
    uint16_t IfdSetTimeOut(uint32_t handle, uint32_t first, uint32_t second) override {
        return Guard([&] { return inner_->IfdSetTimeOut(handle, first, second); });
    }
    uint16_t IfdOpenCard(uint32_t handle, int16_t slot) override {
        return Guard([&] { return inner_->IfdOpenCard(handle, slot); });
    }
    uint16_t IfdCloseCard(uint32_t handle, int16_t slot) override {
        return Guard([&] { return inner_->IfdCloseCard(handle, slot); });
    }
    uint16_t IfdResetCard(uint32_t handle, uint8_t* atr, int16_t* atr_length, int16_t slot) override {
        return Guard([&] { return inner_->IfdResetCard(handle, atr, atr_length, slot); }, atr_length);
    }
    uint16_t IfdTransmit(uint32_t handle, const uint8_t* command, int16_t command_length, uint8_t* response,
                         int16_t* response_length, int16_t slot) override {
        return Guard(
            [&] { return inner_->IfdTransmit(handle, command, command_length, response, response_length, slot); },
            response_length);
    }

    uint16_t IfdBeginTransaction(uint32_t handle) override {
        auto* inner = dynamic_cast<ReaderTransactions*>(inner_.get());
        return inner ? Guard([&] { return inner->IfdBeginTransaction(handle); }) : kSwSuccess;
    }
    uint16_t IfdEndTransaction(uint32_t handle) override {
        auto* inner = dynamic_cast<ReaderTransactions*>(inner_.get());
        return inner ? Guard([&] { return inner->IfdEndTransaction(handle); }) : kSwSuccess;
    }

private:
    template <typename Call>
    static uint16_t Guard(Call call, int16_t* out_length = nullptr) {
        try {
            return call();
        } catch (...) {
            if (out_length) *out_length = 0;
            return kRdTransmission;
        }
    }
    std::shared_ptr<ReaderLibrary> inner_;
};

std::mutex g_mutex;
std::shared_ptr<ReaderLibrary> g_bound;
std::shared_ptr<ReaderLibrary> g_default;

std::shared_ptr<ReaderLibrary> MakeDefault() {
    const char* env = std::getenv("QXAPP_READER");
    std::string_view choice = env ? env : "pcsc";
    if (choice == "pcsc" || choice.empty()) return CreatePcscReader();
    if (choice == "virtual") return CreateVirtualReader();
    // "none", or a name we do not know: no reader rather than a surprising one.
    return CreateNullReader();
}

}  // namespace

std::shared_ptr<ReaderLibrary> CreateNullReader() { return std::make_shared<NullReader>(); }

void BindReaderLibrary(std::shared_ptr<ReaderLibrary> reader) {
    std::lock_guard lock(g_mutex);
    g_bound = reader ? std::make_shared<GuardedReader>(std::move(reader)) : nullptr;
    if (!g_bound) g_default.reset();  // re-read the configuration on next use
}

std::shared_ptr<ReaderLibrary> CreateConfiguredReader() { return MakeDefault(); }

std::shared_ptr<ReaderLibrary> CurrentReader() {
    std::lock_guard lock(g_mutex);
    if (g_bound) return g_bound;
    if (!g_default) g_default = std::make_shared<GuardedReader>(MakeDefault());
    return g_default;
}

}  // namespace qx
