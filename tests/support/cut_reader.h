// A reader that passes the first `limit` APDUs on and then behaves as if the card was
// pulled: what a card sees when the process driving it is killed between two commands.
#pragma once

#include <memory>
#include <vector>

#include "platform/reader/forwarding_reader.h"
#include "session/bytes.h"

namespace qx::testing {

class CutReader final : public ForwardingReader {
public:
    CutReader(std::shared_ptr<ReaderLibrary> inner, size_t limit) : ForwardingReader(std::move(inner)), limit_(limit) {}

    uint16_t IfdTransmit(uint32_t handle, const uint8_t* command, int16_t command_length, uint8_t* response,
                         int16_t* response_length, int16_t slot) override {
        if (sent_.size() >= limit_) {
            if (response_length) *response_length = 0;
            return kRdCardReset;
        }
        sent_.emplace_back(command, command + command_length);
        return inner().IfdTransmit(handle, command, command_length, response, response_length, slot);
    }
    // The commands that reached the card.
    const std::vector<Bytes>& sent() const { return sent_; }

private:
    size_t limit_;
    std::vector<Bytes> sent_;
};

}  // namespace qx::testing
