/*
 * Implements the scripted reader. Every reader-library entry point appends a Call. Opening a port
 * succeeds only for ports registered with AcceptPort. IfdTransmit answers from the front of the
 * script queue, checking the expected command where one was given, and uses the fallback handler
 * only when the queue is empty. Hex and ToHex convert between test text and bytes, both for
 * scripting and for failure messages.
 */
#include "support/scripted_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace qx::testing {

Bytes Hex(const std::string& text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        // Whitespace is skipped anywhere, even between the two digits of one byte, so "0 0A4"
        // parses like "00A4".
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else {
            // Any other character fails the test and returns an empty result, not the bytes parsed
            // so far.
            ADD_FAILURE() << "not hexadecimal: " << text;
            return {};
        }
        // high holds a pending first digit, and -1 means none. For "A4", the A is held and 0xA4 is
        // pushed on the 4.
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    // A trailing lone digit is reported and dropped: "ABC" returns only 0xAB.
    if (high >= 0) ADD_FAILURE() << "odd number of digits: " << text;
    return out;
}

std::string ToHex(ByteView bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : bytes) {
        // Output is uppercase with two digits per byte and no separators, so it compares directly
        // with the strings tests pass to Expect.
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 15]);
    }
    return s;
}

// Registering the same port again replaces its handle.
void ScriptedReader::AcceptPort(int16_t port, uint32_t handle) { ports_[port] = handle; }

ScriptedReader& ScriptedReader::Then(Bytes data, uint16_t sw) {
    // With no expected command, this answer goes to the next transmit whatever that transmit
    // sends.
    script_.push_back({std::nullopt, {std::move(data), sw}});
    return *this;
}

ScriptedReader& ScriptedReader::Expect(const std::string& command_hex, Bytes data, uint16_t sw) {
    script_.push_back({Hex(command_hex), {std::move(data), sw}});
    return *this;
}

std::vector<Bytes> ScriptedReader::commands() const {
    std::vector<Bytes> out;
    for (const auto& c : calls_)
        if (c.name == "transmit") out.push_back(c.command);
    return out;
}

std::vector<std::string> ScriptedReader::command_hex() const {
    std::vector<std::string> out;
    for (const auto& c : commands()) out.push_back(ToHex(c));
    return out;
}

std::vector<int16_t> ScriptedReader::ports_tried() const {
    std::vector<int16_t> out;
    for (const auto& c : calls_)
        if (c.name == "open") out.push_back(c.port);
    return out;
}

uint16_t ScriptedReader::IfdOpenPort(int16_t port, uint16_t, int16_t, uint32_t* handle) {
    // The open is recorded before the port lookup, so ports_tried() also lists refused ports.
    calls_.push_back({"open", port, 0, 0, {}});
    auto it = ports_.find(port);
    // A refused port leaves the caller's handle untouched.
    if (it == ports_.end()) return kRdNoReader;
    *handle = it->second;
    return kSwSuccess;
}

uint16_t ScriptedReader::IfdClosePort(uint32_t handle) {
    calls_.push_back({"close", 0, handle, 0, {}});
    // The close and card calls return whatever SetCardCallStatus last set, which is success by
    // default.
    return card_call_status_;
}

uint16_t ScriptedReader::IfdSetTimeOut(uint32_t handle, uint32_t, uint32_t) {
    calls_.push_back({"timeout", 0, handle, 0, {}});
    return kSwSuccess;
}

uint16_t ScriptedReader::IfdOpenCard(uint32_t handle, int16_t slot) {
    calls_.push_back({"open_card", 0, handle, slot, {}});
    return card_call_status_;
}

uint16_t ScriptedReader::IfdCloseCard(uint32_t handle, int16_t slot) {
    calls_.push_back({"close_card", 0, handle, slot, {}});
    return card_call_status_;
}

uint16_t ScriptedReader::IfdResetCard(uint32_t handle, uint8_t* atr, int16_t* atr_length, int16_t slot) {
    calls_.push_back({"reset", 0, handle, slot, {}});
    // At most 33 ATR bytes are copied, so the caller's buffer must hold that many.
    const size_t n = std::min<size_t>(atr_.size(), 33);
    std::memcpy(atr, atr_.data(), n);
    *atr_length = static_cast<int16_t>(n);
    return card_call_status_;
}

uint16_t ScriptedReader::IfdTransmit(uint32_t handle, const uint8_t* command, int16_t command_length,
                                     uint8_t* response, int16_t* response_length, int16_t slot) {
    Bytes cmd(command, command + command_length);
    calls_.push_back({"transmit", 0, handle, slot, cmd});
    Answer answer;
    // Queued steps always win; the fallback is consulted only once the queue has run dry.
    if (!script_.empty()) {
        Step step = std::move(script_.front());
        script_.pop_front();
        // A mismatch is reported, but the step's answer is still returned. The exchange therefore
        // continues and later mismatches are reported too.
        if (step.expected && *step.expected != cmd)
            ADD_FAILURE() << "expected command " << ToHex(*step.expected) << "\n     but got " << ToHex(cmd);
        answer = std::move(step.answer);
    } else if (fallback_) {
        answer = fallback_(cmd);
    } else {
        // With neither a step nor a fallback, nothing is written and the response length is set to
        // zero.
        ADD_FAILURE() << "unscripted command " << ToHex(cmd);
        *response_length = 0;
        return kSwNoDiagnosis;
    }
    // On entry *response_length is the buffer capacity, and a negative value counts as no room.
    const size_t capacity = *response_length < 0 ? 0 : static_cast<size_t>(*response_length);
    if (answer.data.size() > capacity) {
        // In lying mode only the capacity is written, but the full length is reported. For
        // example, a 300-byte answer to a 256-byte buffer writes 256 bytes and claims 300.
        if (lie_about_length_) {
            std::memcpy(response, answer.data.data(), capacity);
            *response_length = static_cast<int16_t>(answer.data.size());
            return answer.sw;
        }
        *response_length = 0;
        // Otherwise an oversize answer writes nothing and returns kRdAnswerTooLarge instead of its
        // scripted status.
        return kRdAnswerTooLarge;
    }
    // The copy is skipped for an empty answer, so memcpy never gets the data pointer of an empty
    // vector.
    if (!answer.data.empty()) std::memcpy(response, answer.data.data(), answer.data.size());
    *response_length = static_cast<int16_t>(answer.data.size());
    return answer.sw;
}

}  // namespace qx::testing
