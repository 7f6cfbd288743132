// Byte strings: owned bytes, self-wiping secrets and a bounds-checked reading cursor.
// The bottom of the library: includes nothing of ours, so every layer (the card emulator
// and the maths layer too) can use it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <openssl/crypto.h>

namespace qx {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Holds PINs, keys and PIN-bearing APDUs; wipes its storage whenever it lets go of it.
class SecureBytes {
public:
    SecureBytes() = default;
    explicit SecureBytes(size_t n, uint8_t fill = 0) : data_(n, fill) {}
    explicit SecureBytes(ByteView v) : data_(v.begin(), v.end()) {}
    SecureBytes(const SecureBytes& o) : data_(o.data_) {}
    SecureBytes(SecureBytes&& o) noexcept : data_(std::move(o.data_)) {}
    SecureBytes& operator=(const SecureBytes& o) {
        if (this != &o) { Wipe(); data_ = o.data_; }
        return *this;
    }
    SecureBytes& operator=(SecureBytes&& o) noexcept {
        if (this != &o) { Wipe(); data_ = std::move(o.data_); }
        return *this;
    }
    ~SecureBytes() { Wipe(); }

    uint8_t* data() { return data_.data(); }
    const uint8_t* data() const { return data_.data(); }
    size_t size() const { return data_.size(); }
    bool empty() const { return data_.empty(); }
    uint8_t& operator[](size_t i) { return data_[i]; }
    uint8_t operator[](size_t i) const { return data_[i]; }
    ByteView view() const { return data_; }
    operator ByteView() const { return data_; }

    void append(ByteView v) { Reserve(data_.size() + v.size()); data_.insert(data_.end(), v.begin(), v.end()); }
    void push_back(uint8_t b) { Reserve(data_.size() + 1); data_.push_back(b); }
    void resize(size_t n, uint8_t fill = 0) { Reserve(n); data_.resize(n, fill); }
    void clear() { Wipe(); }

private:
    // Grow through a copy we control, so no unwiped buffer is left behind by a reallocation.
    void Reserve(size_t n) {
        if (n <= data_.capacity()) return;
        std::vector<uint8_t> bigger;
        bigger.reserve(std::max(n, data_.capacity() * 2));
        bigger.assign(data_.begin(), data_.end());
        Wipe();
        data_ = std::move(bigger);
    }
    void Wipe() {
        if (data_.capacity() != 0) OPENSSL_cleanse(data_.data(), data_.capacity());
        data_.clear();
    }
    std::vector<uint8_t> data_;
};

// Reads a byte string front to back; every take fails (empty optional / false) rather
// than reading past the end.
class ByteCursor {
public:
    explicit ByteCursor(ByteView data) : data_(data) {}

    size_t remaining() const { return data_.size() - pos_; }
    bool empty() const { return remaining() == 0; }
    size_t position() const { return pos_; }

    std::optional<ByteView> take(size_t n) {
        if (n > remaining()) return std::nullopt;
        ByteView out = data_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    std::optional<uint8_t> take_u8() {
        if (remaining() < 1) return std::nullopt;
        return data_[pos_++];
    }
    std::optional<uint16_t> take_u16_be() {
        if (remaining() < 2) return std::nullopt;
        uint16_t v = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    std::optional<uint32_t> take_u32_be() {
        if (remaining() < 4) return std::nullopt;
        uint32_t v = uint32_t{data_[pos_]} << 24 | uint32_t{data_[pos_ + 1]} << 16 |
                     uint32_t{data_[pos_ + 2]} << 8 | data_[pos_ + 3];
        pos_ += 4;
        return v;
    }
    ByteView rest() {
        ByteView out = data_.subspan(pos_);
        pos_ = data_.size();
        return out;
    }

private:
    ByteView data_;
    size_t pos_ = 0;
};

}  // namespace qx
