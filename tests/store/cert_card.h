// A scripted card with one container's certificate file (0002), key property file and
// CSP information file, for APDU-level tests of the certificate and CSP operations. It
// keeps their bytes, answers challenges and authentications, and can be told to refuse
// any command by its leading bytes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "crypto/openssl_reference.h"
#include "support/scripted_reader.h"

namespace qx::testing {

inline const Bytes kChallenge = Hex("0102030405060708");
inline const Bytes kDefaultKey = Hex("0e9332353a332d5b04267a4507175163");

// GET CHALLENGE and EXTERNAL AUTHENTICATE with a key of the default card key (80, 83).
inline std::vector<std::string> Proof(const std::string& reference) {
    const Bytes cryptogram = reference::Cipher(reference::Algo::kTripleDes, kDefaultKey, {}, kChallenge, true);
    return {"0084000008", "008200" + reference + "08" + ToHex(cryptogram)};
}

struct CertCard {
    Bytes property = Hex("111100000011");
    Bytes csp = Hex("000000000000000000000000");
    bool file_exists = true;
    Bytes file = Bytes(2050, 0x00);
    uint16_t free_memory = 0x7530;
    std::map<std::string, uint16_t> refuse;  // command prefix (hex) -> status

    Answer operator()(ByteView c) {
        const std::string hex = ToHex(c);
        for (const auto& [prefix, sw] : refuse)
            if (hex.rfind(prefix, 0) == 0) return {{}, sw};
        if (hex == "0084000008") return {kChallenge, kSwSuccess};
        if (hex.rfind("0082", 0) == 0) return {{}, kSwSuccess};
        if (hex == "BFC800000F") {
            Bytes info = Hex("8601004900000000000000000000");
            info.push_back(static_cast<uint8_t>(free_memory >> 8));
            info.push_back(static_cast<uint8_t>(free_memory));
            return {Bytes(info.end() - 15, info.end()), kSwSuccess};
        }
        if (hex.rfind("00A4000002", 0) == 0) {
            selected_ = hex.substr(10) == "0002";
            return {{}, selected_ && !file_exists ? kSwFileNotFound : kSwSuccess};
        }
        if (hex.rfind("80E00003", 0) == 0) {
            if (file_exists) return {{}, 0x6A89};
            file_exists = true;
            file.assign(2050, 0x00);
            return {{}, kSwSuccess};
        }
        if (hex.rfind("80E4000002", 0) == 0) {
            file_exists = selected_ = false;
            return {{}, kSwSuccess};
        }
        if (c.size() < 5 || (c[1] != 0xB0 && c[1] != 0xD6)) return {{}, 0x6D00};
        Bytes* target = c[2] == 0x9A ? &property : c[2] == 0x8C ? &csp : selected_ && file_exists ? &file : nullptr;
        if (!target) return {{}, 0x6986};
        const size_t offset = c[2] >= 0x80 ? c[3] : static_cast<size_t>(c[2] << 8 | c[3]);
        const bool read = c[1] == 0xB0;
        const size_t n = read ? (c[4] == 0 ? 256 : c[4]) : c.size() - 5;
        if (offset + n > target->size()) return {{}, 0x6700};
        if (read) return {Bytes(target->begin() + static_cast<ptrdiff_t>(offset),
                                target->begin() + static_cast<ptrdiff_t>(offset + n)), kSwSuccess};
        std::copy(c.begin() + 5, c.end(), target->begin() + static_cast<ptrdiff_t>(offset));
        return {{}, kSwSuccess};
    }

private:
    bool selected_ = false;
};

}  // namespace qx::testing
