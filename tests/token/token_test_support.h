// Host side of the card, written independently of the library: builds authentication,
// secure-messaging and issuance APDUs with the maths layer and drives a card through a
// transmit function. Header-only so that bench/bench_token.cpp can issue cards too.
#pragma once

#include <array>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <qxtoken/token.h>

#include "platform/maths/maths.h"
#include "common/bytes.h"

namespace qx::token::testing {

using Key16 = std::array<uint8_t, 16>;
inline constexpr Key16 kDefaultCardKey = {0x0e, 0x93, 0x32, 0x35, 0x3a, 0x33, 0x2d, 0x5b,
                                          0x04, 0x26, 0x7a, 0x45, 0x07, 0x17, 0x51, 0x63};
inline constexpr Key16 kPinChangeKey = {0x5c, 0x3e, 0x9a, 0x71, 0xd2, 0x04, 0x8b, 0xf6,
                                        0xa1, 0xe0, 0x7c, 0x39, 0x58, 0xd4, 0xb2, 0xf0};
inline constexpr Key16 kZeroKey{};

// Takes hex digits in pairs and skips every other character, so spaces may separate digits; for
// example "0F a1" gives {0x0F, 0xA1}. A trailing unpaired digit is dropped.
inline Bytes FromHex(const std::string& text) {
    Bytes out;
    int high = -1;
    for (char ch : text) {
        int v = -1;
        if (ch >= '0' && ch <= '9') v = ch - '0';
        else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            // The first digit of the pair, kept in `high`, becomes the upper nibble.
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline Bytes Cat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The output has the input's length, so callers pass whole 8-byte blocks; both Wrap helpers pad
// before calling this.
inline Bytes TripleDesEcb(ByteView key, ByteView block) {
    Bytes out(block.size());
    uint32_t n = static_cast<uint32_t>(out.size());
    MathTripleDesEncrypt(block.data(), static_cast<uint32_t>(block.size()), key.data(), 16, 0, out.data(), &n);
    return out;
}

// Pads with 0x80 and then zeros to a multiple of 8 (ISO/IEC 9797-1 method 2) and keeps the first
// four of the eight MAC bytes; for example, 13 input bytes plus 0x80 make 14, padded to 16.
// `input` is taken by value so that the caller's bytes are not padded.
inline Bytes RetailMac4(ByteView key, Bytes input) {
    input.push_back(0x80);
    while (input.size() % 8) input.push_back(0x00);
    uint8_t mac[8];
    uint32_t n = 8;
    MathTripleDesMac(input.data(), static_cast<uint32_t>(input.size()), key.data(), 16, mac, &n);
    return Bytes(mac, mac + 4);
}

// WRITE KEY data: 3DES(L || entry || 80 00..) || MAC over challenge || header || ct.
inline Bytes WrapAlwaysPadded(ByteView challenge, ByteView header5, ByteView entry, ByteView key) {
    // The length byte comes first and counts only `entry`. Example: Entry("000000", key) has 3 +
    // 16 = 19 bytes, so 1 + 19 + 0x80 makes 21, padded to 24 bytes of ciphertext.
    Bytes plain{static_cast<uint8_t>(entry.size())};
    plain.insert(plain.end(), entry.begin(), entry.end());
    plain.push_back(0x80);
    while (plain.size() % 8) plain.push_back(0x00);
    const Bytes ct = TripleDesEcb(key, plain);
    // The MAC covers the challenge, the 5-byte header including its Lc, and the ciphertext, so the
    // header must already carry its final length before wrapping.
    return Cat({ct, RetailMac4(key, Cat({challenge, header5, ct}))});
}

// UNBLOCK data: 3DES(L || PIN [|| 80 00..] padded only when needed) || MAC.
inline Bytes WrapPaddedWhenNeeded(ByteView challenge, ByteView header5, ByteView pin, ByteView key) {
    Bytes plain{static_cast<uint8_t>(pin.size())};
    plain.insert(plain.end(), pin.begin(), pin.end());
    // A 4-digit PIN gives 5 bytes, padded to 8; a 7-digit PIN gives exactly 8 bytes and gets no
    // 0x80 at all.
    if (plain.size() % 8) {
        plain.push_back(0x80);
        while (plain.size() % 8) plain.push_back(0x00);
    }
    const Bytes ct = TripleDesEcb(key, plain);
    return Cat({ct, RetailMac4(key, Cat({challenge, header5, ct}))});
}

// Every PIN byte whose lowest bit is set gets its highest bit set; padded with FF.
inline Key16 PinKey(const std::string& pin) {
    Key16 key;
    key.fill(0xFF);
    // Characters past the sixteenth are ignored. Example "1234": 0x31 is odd and becomes 0xB1,
    // 0x32 stays, 0x33 becomes 0xB3, 0x34 stays, and the other twelve bytes stay 0xFF.
    for (size_t i = 0; i < pin.size() && i < 16; ++i) {
        const auto b = static_cast<uint8_t>(pin[i]);
        key[i] = (b & 1) ? static_cast<uint8_t>(b | 0x80) : b;
    }
    return key;
}

// Talks to a card through `send`; fetches 61xx data with GET RESPONSE like the library.
class CardIo {
public:
    using Send = std::function<CardResponse(ByteView)>;
    explicit CardIo(Send send) : send_(std::move(send)) {}

    // Raw sends exactly one command and leaves 61xx answers unanswered.
    CardResponse Raw(ByteView apdu) { return send_(apdu); }
    CardResponse Exchange(ByteView apdu) {
        CardResponse r = send_(apdu);
        // Each 61xx status asks for its low byte's count with another command; the data of all
        // replies is joined, and the status of the last reply becomes the result.
        while ((r.sw & 0xFF00) == 0x6100) {
            const uint8_t get[] = {0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(r.sw & 0xFF)};
            CardResponse more = send_(get);
            SecureBytes joined = std::move(r.data);
            joined.append(more.data);
            r = {std::move(joined), more.sw};
        }
        return r;
    }
    CardResponse Exchange(const std::string& hex) { return Exchange(FromHex(hex)); }
    uint16_t Sw(const std::string& hex) { return Exchange(hex).sw; }
    uint16_t Sw(ByteView apdu) { return Exchange(apdu).sw; }

    Bytes Challenge() {
        CardResponse r = Exchange(FromHex("0084000008"));
        // Gives the reply data only on 9000; any other status yields an empty result, which
        // callers reject through their 8-byte size check.
        return r.sw == 0x9000 ? Bytes(r.data.data(), r.data.data() + r.data.size()) : Bytes{};
    }
    // Encrypts a fresh challenge with `key` and sends it with `p2` as given; without an 8-byte
    // challenge it returns 0x6F00 and sends nothing more.
    uint16_t ExternalAuthenticate(uint8_t p2, ByteView key) {
        const Bytes ch = Challenge();
        if (ch.size() != 8) return 0x6F00;
        return Sw(Cat({Bytes{0x00, 0x82, 0x00, p2, 0x08}, TripleDesEcb(key, ch)}));
    }
    Bytes WriteKeyApdu(ByteView challenge, uint8_t p1, uint8_t p2, ByteView entry, ByteView key) {
        // Must equal the ciphertext length produced by WrapAlwaysPadded: for a 19-byte entry (19 +
        // 1) / 8 * 8 + 8 = 24, and Lc is 24 + 4 MAC bytes = 28. For 6 bytes both give 8, for 7
        // both give 16.
        const size_t padded = (entry.size() + 1) / 8 * 8 + 8;
        const Bytes header{0x84, 0xD4, p1, p2, static_cast<uint8_t>(padded + 4)};
        return Cat({header, WrapAlwaysPadded(challenge, header, entry, key)});
    }
    uint16_t WriteKey(uint8_t p1, uint8_t p2, ByteView entry, ByteView key) {
        const Bytes ch = Challenge();
        if (ch.size() != 8) return 0x6F00;
        return Sw(WriteKeyApdu(ch, p1, p2, entry, key));
    }
    Bytes UnblockApdu(ByteView challenge, ByteView pin, ByteView key) {
        // Rounds L plus PIN up to whole blocks, as WrapPaddedWhenNeeded does: a 4-digit PIN gives
        // 8 and Lc 12; a 7-digit PIN also gives 8.
        const size_t padded = (pin.size() + 1 + 7) / 8 * 8;
        const Bytes header{0x84, 0x24, 0x00, 0x01, static_cast<uint8_t>(padded + 4)};
        return Cat({header, WrapPaddedWhenNeeded(challenge, header, pin, key)});
    }
    uint16_t Unblock(ByteView pin, ByteView key) {
        const Bytes ch = Challenge();
        if (ch.size() != 8) return 0x6F00;
        return Sw(UnblockApdu(ch, pin, key));
    }
    uint16_t FreeMemory() {
        CardResponse r = Exchange(FromHex("BFC800000F"));
        // Reads bytes 13 and 14 of a 15-byte reply as a big-endian value; any other status or
        // length gives 0.
        return r.sw == 0x9000 && r.data.size() == 15 ? static_cast<uint16_t>(r.data[13] << 8 | r.data[14]) : 0;
    }

private:
    Send send_;
};

// --- Issuance, command for command as the library sends it -------------------------------

struct IssuanceOptions {
    std::string admin_pin = "12345678";
    std::string user_pin = "1234";
    Key16 card_master_key = kDefaultCardKey;
    bool on_card_rsa = true;
    uint16_t container_count = 10;  // the process-wide count before issuance
};

struct IssuanceResult {
    uint16_t sw = 0;
    int containers = 0;   // directories created
    // FreeMemory readings before and after the list file is created in Issue.
    uint16_t f1 = 0, f2 = 0;
};

inline uint16_t CreateFile(CardIo& io, uint8_t kind, const std::string& data_hex) {
    const Bytes data = FromHex(data_hex);
    // P2 carries `kind` and Lc is a single byte, so the data must stay below 256 bytes.
    return io.Sw(Cat({Bytes{0x80, 0xE0, 0x00, kind, static_cast<uint8_t>(data.size())}, data}));
}

inline Bytes Entry(const std::string& header_hex, ByteView value) { return Cat({FromHex(header_hex), value}); }

// The content of a key container directory, in the current DF: after its creation, or
// after CLEAR DF when a container is rebuilt. The master key write is not tested (a
// rebuilt directory keeps its master key and refuses it).
inline uint16_t FillContainer(CardIo& io, uint8_t id_low, bool on_card_rsa) {
    // Every step from the file creation on returns the first status other than 9000; the result of
    // the master key write is not checked, as the comment above explains.
    uint16_t sw;
    io.WriteKey(0x01, 0x00, Entry("000000", kDefaultCardKey), kZeroKey);
    if ((sw = CreateFile(io, 0x0B, "0001004800330000")) != 0x9000) return sw;
    if ((sw = io.WriteKey(0x00, 0x01, Entry("0003030000000533", kDefaultCardKey), kDefaultCardKey)) != 0x9000)
        return sw;
    if (on_card_rsa) {
        Key16 random{};
        MathRandomBytes(16, random.data());
        if ((sw = io.WriteKey(0x00, 0x01, Entry("1A01000000000500", random), kDefaultCardKey)) != 0x9000)
            return sw;
    }
    if ((sw = CreateFile(io, 0x03, "001A00060000000000003300 00")) != 0x9000) return sw;
    if ((sw = CreateFile(io, 0x03, "000C000C0000000000003300 00")) != 0x9000) return sw;
    if ((sw = CreateFile(io, 0x03, "00020802000000000000330000")) != 0x9000) return sw;
    std::string property = "111100000000";
    if (on_card_rsa) {
        if ((sw = CreateFile(io, 0x10, "0004000000000000000011000000")) != 0x9000) return sw;
        if ((sw = CreateFile(io, 0x11, "00050000000011000000")) != 0x9000) return sw;
        // Only containers other than the first (0xF1) send the extra command, and only they store
        // the second property value.
        if (id_low != 0xF1) {
            if ((sw = io.Sw("80D00405")) != 0x9000) return sw;
            property = "111100000011";
        }
    } else {
        if ((sw = CreateFile(io, 0x03, "000400B0000000000000000000")) != 0x9000) return sw;
        if ((sw = CreateFile(io, 0x03, "00050200000100000000000000")) != 0x9000) return sw;
    }
    // Authenticates with the default key just before the final update that writes the property
    // bytes.
    if ((sw = io.ExternalAuthenticate(0x83, kDefaultCardKey)) != 0x9000) return sw;
    return io.Sw("00D69A0006" + property);
}

// One key container directory: created with size 3000, then filled.
inline uint16_t CreateContainer(CardIo& io, uint8_t id_low, bool on_card_rsa) {
    // Builds "AD" plus two upper-case hex digits of id_low; 0xF2 gives "ADF2".
    const std::string id = "AD" + std::string(1, "0123456789ABCDEF"[id_low >> 4]) +
                           std::string(1, "0123456789ABCDEF"[id_low & 15]);
    const uint16_t sw = CreateFile(io, 0x02, id + "0BB8000000000039000000");
    return sw != 0x9000 ? sw : FillContainer(io, id_low, on_card_rsa);
}

inline uint16_t WriteListRecord(CardIo& io, uint8_t record, ByteView content) {
    Bytes full(content.begin(), content.end());
    // Pads the record with 0xFF to 128 bytes; longer content is cut to 128.
    full.resize(128, 0xFF);
    uint16_t sw;
    // Authenticates, selects the list file, then writes record `record`, in this order; any
    // failing step ends it with its status.
    if ((sw = io.ExternalAuthenticate(0x03, kDefaultCardKey)) != 0x9000) return sw;
    if ((sw = io.Sw("00A4000002 00E2")) != 0x9000) return sw;
    return io.Sw(Cat({Bytes{0x00, 0xDC, record, 0x04, 0x80}, full}));
}

inline IssuanceResult Issue(CardIo& io, const IssuanceOptions& o) {
    IssuanceResult r;
    // Keeps the status in `r` and returns a copy with the container count reached so far.
    auto fail = [&](uint16_t sw) {
        r.sw = sw;
        return r;
    };
    uint16_t sw;
    // The library tries the all-zero key first, then the card master key.
    if (io.ExternalAuthenticate(0x00, kZeroKey) != 0x9000 &&
        (sw = io.ExternalAuthenticate(0x00, o.card_master_key)) != 0x9000)
        return fail(sw);
    if ((sw = CreateFile(io, 0x00, "3F000000000200380000 00")) != 0x9000) return fail(sw);
    // Installs the card master key with the all-zero key; every later key write is wrapped under
    // o.card_master_key.
    if ((sw = io.WriteKey(0x01, 0x00, Entry("000000", o.card_master_key), kZeroKey)) != 0x9000) return fail(sw);
    if ((sw = CreateFile(io, 0x0B, "00F1007800330000")) != 0x9000) return fail(sw);
    const Bytes internal = FromHex("5A5A5A5A5A5AFFFF");
    if ((sw = io.WriteKey(0x00, 0x01, Entry("1F00000011000500", internal), o.card_master_key)) != 0x9000)
        return fail(sw);
    if ((sw = io.WriteKey(0x00, 0x01, Entry("0002020000000522", PinKey(o.admin_pin)), o.card_master_key)) != 0x9000)
        return fail(sw);
    if ((sw = io.WriteKey(0x00, 0x01, Entry("0001010000000511", PinKey(o.user_pin)), o.card_master_key)) != 0x9000)
        return fail(sw);
    if ((sw = io.WriteKey(0x00, 0x01, Entry("0003030000000533", kDefaultCardKey), o.card_master_key)) != 0x9000)
        return fail(sw);

    r.f1 = io.FreeMemory();
    // A first reading of at most 4096 allows a single list record; otherwise the option's count is
    // used, written as two hex digits of its low byte.
    const uint16_t count = r.f1 <= 4096 ? 1 : o.container_count;
    char nn[3];
    std::snprintf(nn, sizeof nn, "%02X", count & 0xFF);
    if ((sw = CreateFile(io, 0x04, "00E280" + std::string(nn) + "0000000000000033000000")) != 0x9000)
        return fail(sw);
    r.f2 = io.FreeMemory();

    if ((sw = CreateContainer(io, 0xF1, o.on_card_rsa)) != 0x9000) return fail(sw);
    ++r.containers;
    // Each further container costs 3048 against the second reading. Example: f2 = 10000 leaves
    // 6952; two more containers bring it to 3904 and then 856, so three are created in all.
    uint16_t remaining = static_cast<uint16_t>(r.f2 - 3000 - 48);
    // Selects the root again before each list write, since the container was filled in its own
    // directory.
    io.Sw("00A40000023F00");
    // Record 1 names ADF1 and carries the name "QX CSP".
    const Bytes first = Cat({FromHex("ADF10106"), Bytes{'Q', 'X', ' ', 'C', 'S', 'P'}});
    if ((sw = WriteListRecord(io, 1, first)) != 0x9000) return fail(sw);
    for (uint8_t n = 2; remaining > 3048; ++n) {
        // Record n always names directory ADFn; n = 2 gives 0xF2.
        const uint8_t id = static_cast<uint8_t>(0xF0 + n);
        if ((sw = CreateContainer(io, id, o.on_card_rsa)) != 0x9000) return fail(sw);
        ++r.containers;
        remaining = static_cast<uint16_t>(remaining - 3048);
        io.Sw("00A40000023F00");
        if ((sw = WriteListRecord(io, n, Bytes{0xAD, id, 0x00, 0x00})) != 0x9000) return fail(sw);
    }
    r.sw = 0x9000;
    return r;
}

}  // namespace qx::token::testing
