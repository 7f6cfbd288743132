#include "keys/key_blobs.h"

#include <cstring>
#include <optional>

#include <qxapp/status.h>

#include "common/bytes.h"

namespace qx::keys {
namespace {

constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kLongLength2 = 0x82;
constexpr uint8_t kInteger = 0x02;
constexpr uint32_t kBlobExponentLength = 3;
constexpr uint32_t kMaxExponentLength = 4;   // the record's exponent buffer holds 4 + a zero

std::optional<uint8_t> MarkerOf(uint32_t n) {
    switch (n) {
    case 128: return 0x81;
    case 64: return 0x41;
    case 32: return 0x21;
    default: return std::nullopt;
    }
}
uint32_t SizeOfMarker(uint8_t marker) {
    switch (marker) {
    case 0x81: return 128;
    case 0x41: return 64;
    case 0x21: return 32;
    default: return 0;
    }
}

bool BitsSupported(uint32_t bits) { return bits == 1024 || bits == 512; }

// Appends elements to a fixed buffer; sizes are known in advance, so it cannot overflow
// for the two supported key sizes, and refuses to if it ever would.
class BlobWriter {
public:
    explicit BlobWriter(uint8_t* out, uint32_t capacity) : out_(out), capacity_(capacity) {}
    void Head() { size_ = 4; }
    void Integer(const uint8_t* value, uint32_t n) {
        const uint32_t longest = n + 3 + (MarkerOf(n) ? 1 : 0);
        if (size_ + longest > capacity_) { ok_ = false; return; }
        size_ += Encode_KeyInteger(value, n, out_ + size_);
    }
    // 02 (h+1) 00 value: the zero byte whatever the first value byte is.
    void Prime(const uint8_t* value, uint32_t h) {
        if (size_ + h + 3 > capacity_) { ok_ = false; return; }
        out_[size_++] = kInteger;
        out_[size_++] = static_cast<uint8_t>(h + 1);
        out_[size_++] = 0x00;
        std::memcpy(out_ + size_, value, h);
        size_ += h;
    }
    bool Finish(uint32_t* out_length) {
        if (!ok_) return false;
        const uint32_t body = size_ - 4;
        out_[0] = kSequence;
        out_[1] = kLongLength2;
        out_[2] = static_cast<uint8_t>(body >> 8);
        out_[3] = static_cast<uint8_t>(body);
        *out_length = size_;
        return true;
    }

private:
    uint8_t* out_;
    uint32_t capacity_;
    uint32_t size_ = 0;
    bool ok_ = true;
};

// The cursor over the blob's own extent: 30 82 L, then exactly L bytes.
std::optional<ByteCursor> BlobBody(const uint8_t* blob, uint32_t length) {
    if (!blob) return std::nullopt;
    ByteCursor head({blob, length});
    const auto tag = head.take_u8();
    const auto form = head.take_u8();
    const auto body_length = head.take_u16_be();
    if (!tag || *tag != kSequence || !form || *form != kLongLength2 || !body_length) return std::nullopt;
    const auto body = head.take(*body_length);
    if (!body) return std::nullopt;   // a length field that runs past the blob
    return ByteCursor(*body);
}

// 02 marker len [00] value: a key integer element whose marker announces `expected`
// value bytes (any supported marker when expected is 0). The value is returned without
// the 00 the encoder puts before a first byte above 80.
std::optional<ByteView> TakeMarkedInteger(ByteCursor& c, uint32_t expected) {
    const auto tag = c.take_u8();
    const auto marker = c.take_u8();
    const auto len = c.take_u8();
    if (!tag || *tag != kInteger || !marker || !len) return std::nullopt;
    const uint32_t n = SizeOfMarker(*marker);
    if (n == 0 || (expected != 0 && n != expected)) return std::nullopt;
    if (*len == n + 1) {
        const auto zero = c.take_u8();
        if (!zero || *zero != 0x00) return std::nullopt;
    } else if (*len != n) {
        return std::nullopt;
    }
    return c.take(n);
}

// 02 (h+1) 00 value(h): the form of prime1 and prime2; the marker is the length byte.
std::optional<ByteView> TakePrime(ByteCursor& c, uint32_t h) {
    const auto tag = c.take_u8();
    const auto len = c.take_u8();
    const auto zero = c.take_u8();
    if (!tag || *tag != kInteger || !len || *len != h + 1 || !zero || *zero != 0x00) return std::nullopt;
    return c.take(h);
}

// 02 e value(e), no marker. A leading 00 that only keeps a first byte above 80 positive
// is dropped, so the exponent comes back as it was encoded.
std::optional<ByteView> TakeExponent(ByteCursor& c) {
    const auto tag = c.take_u8();
    const auto len = c.take_u8();
    if (!tag || *tag != kInteger || !len || *len == 0) return std::nullopt;
    auto value = c.take(*len);
    if (!value) return std::nullopt;
    if (value->size() >= 2 && (*value)[0] == 0x00 && (*value)[1] > 0x80) value = value->subspan(1);
    if (value->size() > kMaxExponentLength) return std::nullopt;
    return value;
}

}  // namespace

uint32_t Encode_KeyInteger(const uint8_t* value, uint32_t n, uint8_t* out) {
    uint32_t i = 0;
    out[i++] = kInteger;
    if (const auto marker = MarkerOf(n)) out[i++] = *marker;
    // A first byte of exactly 80 gets no zero byte: the historical form, kept as stored.
    if (n > 0 && value[0] > 0x80) {
        out[i++] = static_cast<uint8_t>(n + 1);
        out[i++] = 0x00;
    } else {
        out[i++] = static_cast<uint8_t>(n);
    }
    if (n > 0) std::memcpy(out + i, value, n);
    return i + n;
}

uint16_t Encode_PubKeyBlob(const PUBLIC_KEY* key, uint8_t* out, uint32_t* out_length) {
    if (!key || !out || !out_length || !key->modulus || !key->exponent || !BitsSupported(key->bits))
        return kStRefused;
    BlobWriter w(out, kMaxPubKeyBlob);
    w.Head();
    w.Integer(key->modulus, key->bits / 8);
    w.Integer(key->exponent, kBlobExponentLength);
    return w.Finish(out_length) ? kSwSuccess : kStRefused;
}

uint16_t Encode_PriKeyBlob(const PRIVATE_KEY* key, uint8_t* out, uint32_t* out_length) {
    if (!key || !out || !out_length || !key->modulus || !key->prime1 || !key->prime2 ||
        !key->crtValue1 || !key->crtValue2 || !key->crtValue3 || !BitsSupported(key->bits))
        return kStRefused;
    const uint32_t h = key->bits / 16;
    BlobWriter w(out, kMaxPriKeyBlob);
    w.Head();
    w.Integer(key->modulus, key->bits / 8);
    w.Prime(key->prime1, h);
    w.Prime(key->prime2, h);
    w.Integer(key->crtValue2, h);
    w.Integer(key->crtValue3, h);
    w.Integer(key->crtValue1, h);
    return w.Finish(out_length) ? kSwSuccess : kStRefused;
}

uint16_t Decode_PubKeyBlob(PUBLIC_KEY* key, const uint8_t* blob, uint32_t length) {
    if (!key || !key->modulus || !key->exponent) return kStRefused;
    auto body = BlobBody(blob, length);
    if (!body) return kStRefused;
    const auto modulus = TakeMarkedInteger(*body, 0);
    if (!modulus || !BitsSupported(static_cast<uint32_t>(modulus->size() * 8))) return kStRefused;
    const auto exponent = TakeExponent(*body);
    if (!exponent || !body->empty()) return kStRefused;

    key->bits = static_cast<uint32_t>(modulus->size() * 8);
    std::memcpy(key->modulus, modulus->data(), modulus->size());
    std::memcpy(key->exponent, exponent->data(), exponent->size());
    key->exponent[exponent->size()] = 0;
    return kSwSuccess;
}

uint16_t Decode_PriKeyBlob(PRIVATE_KEY* key, const uint8_t* blob, uint32_t length) {
    if (!key || !key->modulus || !key->prime1 || !key->prime2 || !key->crtValue1 ||
        !key->crtValue2 || !key->crtValue3)
        return kStRefused;
    auto body = BlobBody(blob, length);
    if (!body) return kStRefused;
    const auto modulus = TakeMarkedInteger(*body, 0);
    if (!modulus || !BitsSupported(static_cast<uint32_t>(modulus->size() * 8))) return kStRefused;
    // Components of another size than half the modulus form no key with it.
    const uint32_t h = static_cast<uint32_t>(modulus->size() / 2);
    const auto prime1 = TakePrime(*body, h);
    const auto prime2 = prime1 ? TakePrime(*body, h) : std::nullopt;
    const auto crt2 = prime2 ? TakeMarkedInteger(*body, h) : std::nullopt;
    const auto crt3 = crt2 ? TakeMarkedInteger(*body, h) : std::nullopt;
    const auto crt1 = crt3 ? TakeMarkedInteger(*body, h) : std::nullopt;
    if (!crt1 || !body->empty()) return kStRefused;

    key->bits = static_cast<uint32_t>(modulus->size() * 8);
    std::memcpy(key->modulus, modulus->data(), modulus->size());
    std::memcpy(key->prime1, prime1->data(), h);
    std::memcpy(key->prime2, prime2->data(), h);
    std::memcpy(key->crtValue1, crt1->data(), h);
    std::memcpy(key->crtValue2, crt2->data(), h);
    std::memcpy(key->crtValue3, crt3->data(), h);
    return kSwSuccess;
}

}  // namespace qx::keys
