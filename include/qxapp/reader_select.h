/// @file reader_select.h
/// Reader back ends chosen in code. By default every CSmart_Key talks through the back
/// end that QXAPP_READER names (reader.h); an application or tool that wants another one
/// makes it here and binds it with qx::BindReaderLibrary.
///
/// Ports: 21-24 and 0-4. For PC/SC they are the readers in the order SCardListReaders
/// reports them (21 and 0 are the first); for the virtual token, port q is the token
/// image `port-<q>.qxt` in the token directory, and a port without an image has no
/// reader (0xE001).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <qxapp/reader.h>
#include <qxapp/reader_transactions.h>
#include <qxapp/status.h>

namespace qx {

/// Real readers through pcsc-lite (pcscd must run: otherwise ports answer 0xE008).
std::shared_ptr<ReaderLibrary> CreatePcscReader();
/// Virtual tokens; looks up the token directory (QXAPP_TOKEN_DIR, default
/// $XDG_DATA_HOME/qxapp/tokens, else ~/.local/share/qxapp/tokens) each time a port opens.
std::shared_ptr<ReaderLibrary> CreateVirtualReader();
/// Virtual tokens of one fixed directory.
std::shared_ptr<ReaderLibrary> CreateVirtualReader(std::filesystem::path token_directory);
/// No reader behind any port: every port answers 0xE001.
std::shared_ptr<ReaderLibrary> CreateNullReader();
/// The back end every CSmart_Key uses now: the bound one, else the configured default
/// (QXAPP_READER: "pcsc" when unset, "virtual", "none"). Never null.
std::shared_ptr<ReaderLibrary> CurrentReader();

/// What the reader back end knows beyond the last status word, once: why a virtual
/// token's image could not be written (directory not writable, file size limit), where
/// the card itself can only answer 6581. "" when there is nothing new. Process-wide.
std::string TakeReaderNote();

/// Passes every call on to another back end: the base for readers that watch or restrict
/// one (count APDUs, pin a port) without re-spelling all seven calls. Transactions pass
/// on too, when the inner back end has them.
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
