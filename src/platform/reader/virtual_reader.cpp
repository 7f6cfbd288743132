#include "platform/reader/virtual_reader.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <unistd.h>

#include <qxapp/status.h>
#include <qxtoken/token.h>

#include "platform/reader/reader_notes.h"

namespace qx {
namespace {

constexpr size_t kMaxAtr = 33;
// What the card answers when a change could not be committed to its image.
constexpr uint16_t kSwMemoryFailure = 0x6581;

void NoteFailure(const token::VirtualToken& token) {
    const std::string why = token.last_failure();
    PostReaderNote("token image not written: " + (why.empty() ? std::string("the image cannot be read back") : why));
}
// Longest short-form command: header, Lc, 256 data bytes, Le.
constexpr int16_t kMaxCommand = 4 + 1 + 256 + 1;

// One open image, shared by every port of this process that opened it: a copied session
// object keeps the handle of the port it was copied from, and a second Connect_Port
// leaves the first port open, so one process may well open an image it already holds.
// The image's lock (against other processes) goes when the last of its ports closes.
// The ports share the card too: one power state, one RAM, one current file.
// A child made by fork() inherits the table but not the right to the image: it shares
// only what its own process opened.
struct OpenImage {
    std::unique_ptr<token::VirtualToken> token;
    bool powered = false;
    pid_t owner = ::getpid();
};

// Every virtual reader of the process works under one lock, over one table of open
// images. Both are never destroyed: a reader left bound at exit is destroyed by a static
// destructor, in no particular order with the other statics.
std::mutex& ProcessLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
std::map<std::string, std::weak_ptr<OpenImage>>& OpenImages() {
    static auto* images = new std::map<std::string, std::weak_ptr<OpenImage>>;
    return *images;
}

class VirtualReader final : public ReaderLibrary {
public:
    explicit VirtualReader(std::optional<std::filesystem::path> directory)
        : directory_(std::move(directory)) {}

    uint16_t IfdOpenPort(int16_t port, uint16_t, int16_t, uint32_t* handle) override {
        if (!handle) return kRdInvalidHandle;
        std::lock_guard lock(ProcessLock());
        try {
            const auto image = token::ImagePath(port, directory_ ? *directory_ : token::TokenDirectory());
            const std::string key = std::filesystem::absolute(image).lexically_normal().string();
            auto& images = OpenImages();
            std::shared_ptr<OpenImage> shared = images[key].lock();
            if (!shared || shared->owner != ::getpid()) {
                std::unique_ptr<token::VirtualToken> opened;
                if (uint16_t st = token::VirtualToken::Open(image, &opened); st != kSwSuccess) {
                    images.erase(key);
                    return st;
                }
                shared = std::make_shared<OpenImage>();
                shared->token = std::move(opened);
                images[key] = shared;
            }
            const uint32_t h = NextHandle();
            ports_[h] = {std::move(shared), key};
            *handle = h;
            return kSwSuccess;
        } catch (...) {
            return kRdTransmission;
        }
    }

    uint16_t IfdClosePort(uint32_t handle) override {
        std::lock_guard lock(ProcessLock());
        auto it = ports_.find(handle);
        if (it == ports_.end()) return kRdInvalidHandle;
        Release(it);
        return kSwSuccess;
    }

    uint16_t IfdSetTimeOut(uint32_t handle, uint32_t, uint32_t) override {
        std::lock_guard lock(ProcessLock());
        return Find(handle) ? kSwSuccess : kRdInvalidHandle;
    }

    uint16_t IfdOpenCard(uint32_t handle, int16_t) override {
        std::lock_guard lock(ProcessLock());
        Port* port = Find(handle);
        if (!port) return kRdInvalidHandle;
        port->image->token->Reset();
        port->image->powered = true;
        return kSwSuccess;
    }

    uint16_t IfdCloseCard(uint32_t handle, int16_t) override {
        std::lock_guard lock(ProcessLock());
        Port* port = Find(handle);
        if (!port) return kRdInvalidHandle;
        port->image->powered = false;
        if (port->image->token->Flush() != kSwSuccess) NoteFailure(*port->image->token);
        return kSwSuccess;
    }

    uint16_t IfdResetCard(uint32_t handle, uint8_t* atr, int16_t* atr_length, int16_t) override {
        std::lock_guard lock(ProcessLock());
        Port* port = Find(handle);
        if (!port) {
            if (atr_length) *atr_length = 0;
            return kRdInvalidHandle;
        }
        const ByteView answer = port->image->token->Reset();
        port->image->powered = true;
        if (!atr || !atr_length) return kRdTransmission;
        // At most 33 bytes, whatever length the caller preset.
        const size_t n = std::min(answer.size(), kMaxAtr);
        std::memcpy(atr, answer.data(), n);
        *atr_length = static_cast<int16_t>(n);
        return kSwSuccess;
    }

    uint16_t IfdTransmit(uint32_t handle, const uint8_t* command, int16_t command_length,
                         uint8_t* response, int16_t* response_length, int16_t) override {
        std::lock_guard lock(ProcessLock());
        const int16_t capacity = response_length ? std::max<int16_t>(*response_length, 0) : 0;
        if (response_length) *response_length = 0;
        Port* port = Find(handle);
        if (!port) return kRdInvalidHandle;
        if (!command || !response_length || command_length < 4 || command_length > kMaxCommand)
            return kRdTransmission;
        if (!port->image->powered) return kRdNoCard;
        try {
            token::CardResponse answer =
                port->image->token->Transmit(ByteView(command, static_cast<size_t>(command_length)));
            // The card can only say "memory failure"; the token knows what failed.
            if (answer.sw == kSwMemoryFailure) NoteFailure(*port->image->token);
            if (answer.data.size() > static_cast<size_t>(capacity) || (!response && !answer.data.empty()))
                return kRdAnswerTooLarge;
            if (!answer.data.empty()) std::memcpy(response, answer.data.data(), answer.data.size());
            *response_length = static_cast<int16_t>(answer.data.size());
            return answer.sw;
        } catch (...) {
            return kRdTransmission;
        }
    }

    ~VirtualReader() override {
        std::lock_guard lock(ProcessLock());
        while (!ports_.empty()) Release(ports_.begin());
    }

private:
    struct Port {
        std::shared_ptr<OpenImage> image;
        std::string key;
    };

    // The last port of an image flushes its APDU count and releases its lock.
    void Release(std::map<uint32_t, Port>::iterator it) {
        const std::string key = it->second.key;
        ports_.erase(it);
        auto& images = OpenImages();
        if (auto found = images.find(key); found != images.end() && found->second.expired()) images.erase(found);
    }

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
