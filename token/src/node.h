// The card's file tree as it lives in EEPROM: every file keeps the creation bytes it was
// created with, its content, and for directories the children and the level's master key.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/bytes.h"

namespace qx::token {

// CREATE FILE P2.
enum class FileKind : uint8_t {
    kMf = 0x00,
    kDf = 0x02,
    kTransparent = 0x03,
    kLinearFixed = 0x04,
    kKeyFile = 0x0B,
    kRsaPublic = 0x10,
    kRsaPrivate = 0x11,
};
bool IsKnownKind(uint8_t p2);

// Memory overheads: a directory costs its size + 48 in its parent, any other file its
// size + 16 in its directory.
inline constexpr uint32_t kDfOverhead = 48;
inline constexpr uint32_t kEfOverhead = 16;
// What the image can hold: creation data and the entries of a key file are counted in
// one byte. The card refuses more (6700, 6A84) rather than store what it cannot keep.
inline constexpr size_t kMaxCreationLength = 255;
inline constexpr size_t kMaxKeyEntries = 255;
// Directories nest at most this deep below the MF (the image parser relies on it).
inline constexpr int kMaxDirectoryDepth = 8;

// Card-managed capacities of the RSA key files, by the size set in creation byte 2
// (00: 1024-bit set, 01: 512-bit set). Public: exponent (4) + modulus; private: the five
// CRT components. The modulus of a private key is p x q and is not stored.
inline constexpr uint16_t kRsaPublicSize1024 = 4 + 128;
inline constexpr uint16_t kRsaPublicSize512 = 4 + 64;
inline constexpr uint16_t kRsaPrivateSize1024 = 5 * 64;
inline constexpr uint16_t kRsaPrivateSize512 = 5 * 32;

// One entry of a key file, as WRITE KEY P1P2 00 01 loads it: an 8-byte header and the
// value. Header byte 0 is the entry class (00: 16-byte key for EXTERNAL AUTHENTICATE,
// 1F: 8-byte PIN for VERIFY, 1A: 16-byte internal key), byte 1 the reference, byte 4 the
// condition for using a PIN entry, byte 6 the retry limit, byte 7 the security state a
// successful proof grants.
struct KeyEntry {
    static constexpr size_t kHeaderSize = 8;
    static constexpr uint8_t kClassKey = 0x00;
    static constexpr uint8_t kClassPin = 0x1F;
    static constexpr uint8_t kClassInternal = 0x1A;

    std::array<uint8_t, kHeaderSize> header{};
    SecureBytes value;
    uint8_t tries_left = 0;

    uint8_t entry_class() const { return header[0]; }
    uint8_t reference() const { return header[1]; }
    uint8_t use_condition() const { return header[4]; }
    uint8_t retry_limit() const { return header[6]; }
    uint8_t granted_state() const { return header[7]; }
    // PINs count failures and block: the VERIFY PINs and the keys that stand for the
    // user and administrator PINs.
    bool counts_failures() const {
        return retry_limit() != 0 &&
               (entry_class() == kClassPin || granted_state() == 0x11 || granted_state() == 0x22);
    }
    size_t stored_size() const { return kHeaderSize + value.size(); }
};

// RSA key parameter numbers: 1 exponent, 2 modulus (public key file); 3 to 7 prime1,
// prime2, crtValue1..3 (private key file).
inline constexpr size_t kRsaParams = 7;

struct Node {
    FileKind kind = FileKind::kTransparent;
    uint16_t fid = 0;
    Bytes creation;        // CREATE FILE data exactly as sent
    uint16_t size = 0;     // capacity: directory pool, file bytes, records x length
    Node* parent = nullptr;

    std::vector<std::unique_ptr<Node>> children;    // MF, DF
    std::optional<SecureBytes> master_key;          // MF, DF: the level's key 00
    Bytes content;                                  // transparent, linear fixed
    std::vector<KeyEntry> keys;                     // key file
    std::array<SecureBytes, kRsaParams> rsa;        // RSA key files, empty = not stored

    bool is_directory() const { return kind == FileKind::kMf || kind == FileKind::kDf; }
    uint8_t record_length() const { return creation.size() > 2 ? creation[2] : 0; }
    uint8_t record_count() const { return creation.size() > 3 ? creation[3] : 0; }
    // Creation byte at `index`, 00 when the creation data are shorter.
    uint8_t creation_byte(size_t index) const { return index < creation.size() ? creation[index] : 0; }

    // What this file takes from its parent.
    uint32_t cost() const { return size + (is_directory() ? kDfOverhead : kEfOverhead); }
    // What its children take from it (64 bits: an image can list 65 535 files of up to
    // 64 KiB, whose sum must not wrap).
    uint64_t used() const;
    uint32_t free_space() const {
        const uint64_t u = used();
        return u >= size ? 0 : static_cast<uint32_t>(size - u);
    }
    size_t key_bytes() const;
    // 0 for the MF.
    int depth() const {
        int d = 0;
        for (const Node* p = parent; p; p = p->parent) ++d;
        return d;
    }
};

}  // namespace qx::token
