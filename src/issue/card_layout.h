// The card's fixed file tree as data: identifiers, kinds, creation bytes, key entries and
// their wrapping. Issuance and container creation send exactly these bytes; nothing else
// in the library spells them out.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "card/auth_keys.h"
#include "common/bytes.h"

namespace qx::layout {

// --- Constants -------------------------------------------------------------------------
// Key 03 at both levels, every container master key and the fallback card master key.
inline constexpr const auto& kDefaultCardKey = qx::kDefaultCardKey;
// First six bytes: the internal PIN (reference 00 of the MF key file).
inline constexpr std::array<uint8_t, 8> kDefaultValue8 = {0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a};
inline constexpr std::array<uint8_t, 16> kZeroKey = {};

inline constexpr uint16_t kContainerSize = 3000;
inline constexpr uint16_t kContainerOverhead = 48;     // what a DF costs its parent beyond its size
inline constexpr uint16_t kCertificateCapacity = 2048; // certificate file = capacity + 2-byte length
inline constexpr uint16_t kMfKeyFileSize = 120;
inline constexpr uint16_t kContainerKeyFileSize = 72;
inline constexpr uint16_t kRecordLength = 128;
inline constexpr uint16_t kSmallCardFreeMemory = 4096; // at or below: a one-record container list
inline constexpr uint16_t kMaxContainers = 10;

// --- File identifiers --------------------------------------------------------------------
using FileId = std::array<uint8_t, 2>;
inline constexpr FileId kMf = {0x3F, 0x00};
inline constexpr FileId kMfKeyFile = {0x00, 0xF1};
inline constexpr FileId kContainerList = {0x00, 0xE2};
inline constexpr FileId kContainerKeyFile = {0x00, 0x01};
inline constexpr FileId kKeyPropertyFile = {0x00, 0x1A};
inline constexpr FileId kCspInfoFile = {0x00, 0x0C};
inline constexpr FileId kCertificateFile = {0x00, 0x02};
inline constexpr FileId kPublicKeyFile = {0x00, 0x04};
inline constexpr FileId kPrivateKeyFile = {0x00, 0x05};

// Container n (1..10) is directory AD (F0 + n); identifiers outside that range are not
// containers.
constexpr FileId ContainerId(int n) { return {0xAD, static_cast<uint8_t>(0xF0 + n)}; }
constexpr int ContainerNumber(const uint8_t* id) {
    return id[0] == 0xAD && id[1] > 0xF0 && id[1] <= 0xF0 + kMaxContainers ? id[1] - 0xF0 : 0;
}

// Short identifiers of the container files read and written without SELECT.
inline constexpr uint8_t kKeyPropertySfi = 0x1A;
inline constexpr uint8_t kCspInfoSfi = 0x0C;

// --- File kinds (CREATE FILE P2) ------------------------------------------------------------
enum Kind : uint8_t {
    kKindMf = 0x00,
    kKindDf = 0x02,
    kKindTransparent = 0x03,
    kKindLinearFixed = 0x04,
    kKindKeyFile = 0x0B,
    kKindRsaPublic = 0x10,
    kKindRsaPrivate = 0x11,
};

// A file as CREATE FILE makes it: P2 and the data field.
struct FileSpec {
    uint8_t kind;
    Bytes data;
};

FileSpec MfFile();
FileSpec MfKeyFile();
FileSpec ContainerListFile(uint8_t records);
FileSpec ContainerDirectory(const FileId& id, uint16_t size);
FileSpec ContainerKeyFile();
FileSpec KeyPropertyFile();
FileSpec CspInfoFile();
FileSpec CertificateFile();
// On-card RSA (the card's own key files) or host RSA (plain files holding key blobs).
FileSpec PublicKeyFile(bool on_card_rsa);
FileSpec PrivateKeyFile(bool on_card_rsa);

// --- Key entries ---------------------------------------------------------------------------
// How an entry's 16-byte wrapping key is chosen.
enum class WrapKey { kZero, kCardMasterKey, kDefaultCardKey };

// One WRITE KEY in secure-messaging form: CLA 84, INS D4, P1 P2, with the 5-byte header the
// MAC covers and the entry header that precedes the value.
struct KeyEntry {
    uint8_t p1;
    uint8_t p2;
    std::array<uint8_t, 5> wrap_header;
    std::span<const uint8_t> entry_header;
    uint8_t value_length;
    WrapKey wrap_key;
};

extern const KeyEntry kCardMasterKeyEntry;
extern const KeyEntry kInternalPinEntry;
extern const KeyEntry kAdminPinEntry;
extern const KeyEntry kUserPinEntry;
extern const KeyEntry kMfKey03Entry;
extern const KeyEntry kContainerMasterKeyEntry;
extern const KeyEntry kContainerKey03Entry;
extern const KeyEntry kContainerRandomKeyEntry;

// The internal PIN's value: the first six bytes of the default 8-byte value, then FF FF.
std::array<uint8_t, 8> InternalPinValue();
// A PIN entry's value: the PIN padded with FF to 16 bytes (PIN at most 16 bytes).
std::array<uint8_t, 16> PaddedPin(std::span<const uint8_t> pin);

// --- Key references for EXTERNAL AUTHENTICATE ------------------------------------------------
inline constexpr uint8_t kAuthCardMasterKey = 0x00;
inline constexpr uint8_t kAuthUserPin = 0x01;
inline constexpr uint8_t kAuthAdminPin = 0x02;
inline constexpr uint8_t kAuthMfKey03 = 0x03;
inline constexpr uint8_t kAuthContainerMasterKey = 0x80;
inline constexpr uint8_t kAuthContainerKey03 = 0x83;

// Name of container 1 in the container list.
inline constexpr std::array<uint8_t, 6> kCspMarker = {'Q', 'X', ' ', 'C', 'S', 'P'};

}  // namespace qx::layout
