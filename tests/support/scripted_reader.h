// A reader library driven by a script, for exact APDU-level tests. It records every call
// and every command APDU, and answers from a queue of scripted answers (optionally
// checking the command each answer expects), then from a fallback handler.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qxapp/reader.h>
#include <qxapp/status.h>

#include "common/bytes.h"

namespace qx::testing {

// "00 A4 00 00" or "00A40000" -> bytes. Spaces are ignored.
Bytes Hex(const std::string& text);
std::string ToHex(ByteView bytes);

struct Answer {
    Bytes data;
    uint16_t sw = kSwSuccess;
};

class ScriptedReader final : public ReaderLibrary {
public:
    struct Call {
        std::string name;   // "open", "close", "timeout", "open_card", "close_card", "reset", "transmit"
        int16_t port = 0;   // for "open"
        uint32_t handle = 0;
        int16_t slot = 0;
        Bytes command;      // for "transmit"
    };

    // Ports that open (with the handle they give); every other port answers 0xE001.
    void AcceptPort(int16_t port, uint32_t handle = 0x51);
    void SetAtr(Bytes atr) { atr_ = std::move(atr); }
    // Status every IfdOpenCard / IfdResetCard / IfdCloseCard / IfdClosePort returns.
    void SetCardCallStatus(uint16_t sw) { card_call_status_ = sw; }

    // Queue one answer for the next transmit, whatever its command.
    ScriptedReader& Then(Bytes data, uint16_t sw = kSwSuccess);
    ScriptedReader& Then(uint16_t sw) { return Then({}, sw); }
    // Queue one answer that expects exactly this command (a mismatch fails the test).
    ScriptedReader& Expect(const std::string& command_hex, Bytes data = {}, uint16_t sw = kSwSuccess);
    ScriptedReader& Expect(const std::string& command_hex, uint16_t sw) { return Expect(command_hex, {}, sw); }
    // Answers commands once the queue is empty; without one, an unscripted command fails
    // the test and gets 6F00.
    void Otherwise(std::function<Answer(ByteView command)> handler) { fallback_ = std::move(handler); }
    // Claims a longer answer than the response buffer holds (writes only what fits): a
    // broken back end, to check the exchange does not trust it.
    void LieAboutLength(bool lie) { lie_about_length_ = lie; }

    const std::vector<Call>& calls() const { return calls_; }
    std::vector<Bytes> commands() const;       // every transmitted APDU, in order
    std::vector<std::string> command_hex() const;
    std::vector<int16_t> ports_tried() const;
    size_t pending() const { return script_.size(); }
    void ClearCalls() { calls_.clear(); }

    uint16_t IfdOpenPort(int16_t port, uint16_t baud, int16_t option, uint32_t* handle) override;
    uint16_t IfdClosePort(uint32_t handle) override;
    uint16_t IfdSetTimeOut(uint32_t handle, uint32_t first, uint32_t second) override;
    uint16_t IfdOpenCard(uint32_t handle, int16_t slot) override;
    uint16_t IfdCloseCard(uint32_t handle, int16_t slot) override;
    uint16_t IfdResetCard(uint32_t handle, uint8_t* atr, int16_t* atr_length, int16_t slot) override;
    uint16_t IfdTransmit(uint32_t handle, const uint8_t* command, int16_t command_length,
                         uint8_t* response, int16_t* response_length, int16_t slot) override;

private:
    struct Step {
        std::optional<Bytes> expected;
        Answer answer;
    };
    std::map<int16_t, uint32_t> ports_;
    Bytes atr_ = Hex("3B 02 14 50");
    uint16_t card_call_status_ = kSwSuccess;
    std::deque<Step> script_;
    std::function<Answer(ByteView)> fallback_;
    std::vector<Call> calls_;
    bool lie_about_length_ = false;
};

}  // namespace qx::testing
