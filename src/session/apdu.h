// Command APDUs in ISO/IEC 7816-4 short form, built in a fixed buffer (no allocation on
// the exchange path). Instruction-specific builders live with their commands.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include <openssl/crypto.h>

#include <qxapp/reader.h>

namespace qx {

class CommandApdu {
public:
    // Header + Lc + 255 data bytes + Le. Lc 0 stands for 256 data bytes on some commands
    // of this card family, so one more byte of room is kept.
    static constexpr size_t kMaxSize = kMaxCommandApdu;

    // CLA INS P1 P2 (case 1).
    static CommandApdu Header(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2) {
        CommandApdu a;
        a.bytes_ = {cla, ins, p1, p2};
        a.size_ = 4;
        return a;
    }
    // CLA INS P1 P2 Le (case 2). Le is the low byte of the expected length (256 -> 00).
    static CommandApdu WithLe(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint32_t le) {
        CommandApdu a = Header(cla, ins, p1, p2);
        a.push(static_cast<uint8_t>(le));
        return a;
    }
    // CLA INS P1 P2 Lc data (case 3). Lc is the low byte of the data length; data longer
    // than 256 bytes gives nullopt.
    static std::optional<CommandApdu> WithData(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2,
                                               std::span<const uint8_t> data) {
        if (data.size() > 256) return std::nullopt;
        CommandApdu a = Header(cla, ins, p1, p2);
        a.push(static_cast<uint8_t>(data.size()));
        a.append(data);
        return a;
    }

    ~CommandApdu() { OPENSSL_cleanse(bytes_.data(), size_); }
    CommandApdu(const CommandApdu&) = default;
    CommandApdu& operator=(const CommandApdu&) = default;

    // Appends Le (case 4), or any trailing bytes.
    CommandApdu& push(uint8_t b) {
        if (size_ < kMaxSize) bytes_[size_++] = b;
        return *this;
    }
    CommandApdu& append(std::span<const uint8_t> data) {
        for (uint8_t b : data) push(b);
        return *this;
    }

    const uint8_t* data() const { return bytes_.data(); }
    size_t size() const { return size_; }
    int16_t length() const { return static_cast<int16_t>(size_); }
    std::span<const uint8_t> bytes() const { return {bytes_.data(), size_}; }

private:
    CommandApdu() = default;
    std::array<uint8_t, kMaxSize> bytes_{};
    size_t size_ = 0;
};

}  // namespace qx
