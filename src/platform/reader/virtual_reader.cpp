#include "platform/reader/virtual_reader.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>

#include <qxapp/status.h>
#include <qxtoken/token.h>

namespace qx {
namespace {

constexpr size_t kMaxAtr = 33;
// Longest short-form command: header, Lc, 256 data bytes, Le.
constexpr int16_t kMaxCommand = 4 + 1 + 256 + 1;

class VirtualReader final : public ReaderLibrary {
public:
    explicit VirtualReader(std::optional<std::filesystem::path> directory)
        : directory_(std::move(directory)) {}

    uint16_t IfdOpenPort(int16_t port, uint16_t, int16_t, uint32_t* handle) override {
        if (!handle) return kRdInvalidHandle;
        std::lock_guard lock(mutex_);
        try {
            const auto image = token::ImagePath(port, directory_ ? *directory_ : token::TokenDirectory());
            std::unique_ptr<token::VirtualToken> opened;
            if (uint16_t st = token::VirtualToken::Open(image, &opened); st != kSwSuccess) return st;
            const uint32_t h = NextHandle();
            ports_[h].token = std::move(opened);
            *handle = h;
            return kSwSuccess;
        } catch (...) {
            return kRdTransmission;
        }
    }

    uint16_t IfdClosePort(uint32_t handle) override {
        std::lock_guard lock(mutex_);
        auto it = ports_.find(handle);
        if (it == ports_.end()) return kRdInvalidHandle;
        ports_.erase(it);  // flushes the APDU count and releases the image's lock
        return kSwSuccess;
    }

    uint16_t IfdSetTimeOut(uint32_t handle, uint32_t, uint32_t) override {
        std::lock_guard lock(mutex_);
        return Find(handle) ? kSwSuccess : kRdInvalidHandle;
    }

    uint16_t IfdOpenCard(uint32_t handle, int16_t) override {
        std::lock_guard lock(mutex_);
        Port* port = Find(handle);
        if (!port) return kRdInvalidHandle;
        port->token->Reset();
        port->powered = true;
        return kSwSuccess;
    }

    uint16_t IfdCloseCard(uint32_t handle, int16_t) override {
        std::lock_guard lock(mutex_);
        Port* port = Find(handle);
        if (!port) return kRdInvalidHandle;
        port->powered = false;
        port->token->Flush();
        return kSwSuccess;
    }

    uint16_t IfdResetCard(uint32_t handle, uint8_t* atr, int16_t* atr_length, int16_t) override {
        std::lock_guard lock(mutex_);
        Port* port = Find(handle);
        if (!port) {
            if (atr_length) *atr_length = 0;
            return kRdInvalidHandle;
        }
        const ByteView answer = port->token->Reset();
        port->powered = true;
        if (!atr || !atr_length) return kRdTransmission;
        // At most 33 bytes, whatever length the caller preset.
        const size_t n = std::min(answer.size(), kMaxAtr);
        std::memcpy(atr, answer.data(), n);
        *atr_length = static_cast<int16_t>(n);
        return kSwSuccess;
    }

    uint16_t IfdTransmit(uint32_t handle, const uint8_t* command, int16_t command_length,
                         uint8_t* response, int16_t* response_length, int16_t) override {
        std::lock_guard lock(mutex_);
        const int16_t capacity = response_length ? std::max<int16_t>(*response_length, 0) : 0;
        if (response_length) *response_length = 0;
        Port* port = Find(handle);
        if (!port) return kRdInvalidHandle;
        if (!command || !response_length || command_length < 4 || command_length > kMaxCommand)
            return kRdTransmission;
        if (!port->powered) return kRdNoCard;
        try {
            token::CardResponse answer =
                port->token->Transmit(ByteView(command, static_cast<size_t>(command_length)));
            if (answer.data.size() > static_cast<size_t>(capacity) || (!response && !answer.data.empty()))
                return kRdAnswerTooLarge;
            if (!answer.data.empty()) std::memcpy(response, answer.data.data(), answer.data.size());
            *response_length = static_cast<int16_t>(answer.data.size());
            return answer.sw;
        } catch (...) {
            return kRdTransmission;
        }
    }

private:
    struct Port {
        std::unique_ptr<token::VirtualToken> token;
        bool powered = false;
    };

    Port* Find(uint32_t handle) {
        auto it = ports_.find(handle);
        return it == ports_.end() ? nullptr : &it->second;
    }
    uint32_t NextHandle() {
        do {
            ++last_handle_;
        } while (last_handle_ == 0 || ports_.count(last_handle_));
        return last_handle_;
    }

    std::mutex mutex_;
    std::optional<std::filesystem::path> directory_;
    std::map<uint32_t, Port> ports_;
    uint32_t last_handle_ = 0;
};

}  // namespace

std::shared_ptr<ReaderLibrary> CreateVirtualReader() {
    return std::make_shared<VirtualReader>(std::nullopt);
}

std::shared_ptr<ReaderLibrary> CreateVirtualReader(std::filesystem::path token_directory) {
    return std::make_shared<VirtualReader>(std::move(token_directory));
}

}  // namespace qx
