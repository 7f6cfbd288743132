// A reader library that passes every call on to another one: the base for readers that
// watch or restrict a back end (count APDUs, pin a port) without re-spelling all seven
// calls.
#pragma once

#include <memory>
#include <utility>

#include <qxapp/reader.h>
#include <qxapp/reader_transactions.h>
#include <qxapp/status.h>

namespace qx {

class ForwardingReader : public ReaderLibrary, public ReaderTransactions {
public:
    explicit ForwardingReader(std::shared_ptr<ReaderLibrary> inner) : inner_(std::move(inner)) {}

    uint16_t IfdOpenPort(int16_t port, uint16_t baud, int16_t option, uint32_t* handle) override {
        return inner_->IfdOpenPort(port, baud, option, handle);
    }
    uint16_t IfdClosePort(uint32_t handle) override { return inner_->IfdClosePort(handle); }
    uint16_t IfdSetTimeOut(uint32_t handle, uint32_t first, uint32_t second) override {
        return inner_->IfdSetTimeOut(handle, first, second);
    }
    uint16_t IfdOpenCard(uint32_t handle, int16_t slot) override { return inner_->IfdOpenCard(handle, slot); }
    uint16_t IfdCloseCard(uint32_t handle, int16_t slot) override { return inner_->IfdCloseCard(handle, slot); }
    uint16_t IfdResetCard(uint32_t handle, uint8_t* atr, int16_t* atr_length, int16_t slot) override {
        return inner_->IfdResetCard(handle, atr, atr_length, slot);
    }
    uint16_t IfdTransmit(uint32_t handle, const uint8_t* command, int16_t command_length, uint8_t* response,
                         int16_t* response_length, int16_t slot) override {
        return inner_->IfdTransmit(handle, command, command_length, response, response_length, slot);
    }

    // Transactions pass on too, when the inner back end has them.
    uint16_t IfdBeginTransaction(uint32_t handle) override {
        auto* t = dynamic_cast<ReaderTransactions*>(inner_.get());
        return t ? t->IfdBeginTransaction(handle) : kSwSuccess;
    }
    uint16_t IfdEndTransaction(uint32_t handle) override {
        auto* t = dynamic_cast<ReaderTransactions*>(inner_.get());
        return t ? t->IfdEndTransaction(handle) : kSwSuccess;
    }

protected:
    ReaderLibrary& inner() { return *inner_; }

private:
    std::shared_ptr<ReaderLibrary> inner_;
};

}  // namespace qx
