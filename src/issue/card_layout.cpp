/*
 * Provides the key entries and the CREATE FILE specifications declared in the header as fixed byte
 * data, along with the two PIN values that are loaded into entries. Each FileSpec builder returns
 * a fresh kind and data field, writing 16-bit sizes big-endian through Hi and Lo. Each KeyEntry
 * constant pairs an entry header with the wrap header whose Lc fits its value length. The entries
 * hold spans into the file-local header arrays, which have static storage and so outlive every
 * entry.
 */
#include "issue/card_layout.h"

#include <algorithm>

namespace qx::layout {
namespace {

// High and low byte of a big-endian size field: 2050 (0x0802) gives Hi 08 and Lo 02.
constexpr uint8_t Hi(uint16_t v) { return static_cast<uint8_t>(v >> 8); }
constexpr uint8_t Lo(uint16_t v) { return static_cast<uint8_t>(v); }

// Entry headers. Byte 1 is the entry's reference; on 8-byte headers byte 6 is the retry
// limit and byte 7 the security state the entry grants (11 user PIN, 22 administrator PIN,
// 33 key 03).
constexpr uint8_t kMasterHeader[] = {0x00, 0x00, 0x00};
constexpr uint8_t kInternalPinHeader[] = {0x1F, 0x00, 0x00, 0x00, 0x11, 0x00, 0x05, 0x00};
constexpr uint8_t kAdminPinHeader[] = {0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x05, 0x22};
constexpr uint8_t kUserPinHeader[] = {0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x05, 0x11};
constexpr uint8_t kKey03Header[] = {0x00, 0x03, 0x03, 0x00, 0x00, 0x00, 0x05, 0x33};
constexpr uint8_t kRandomKeyHeader[] = {0x1A, 0x01, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00};

// The wrap pads 1 + entry length to a multiple of 8 and appends a 4-byte MAC: 3 + 16 and
// 8 + 8 bytes of entry give Lc 1C, 8 + 16 give Lc 24.
constexpr std::array<uint8_t, 5> kLoadMasterHeader = {0x84, 0xD4, 0x01, 0x00, 0x1C};
constexpr std::array<uint8_t, 5> kAddEntryHeader1C = {0x84, 0xD4, 0x00, 0x01, 0x1C};
constexpr std::array<uint8_t, 5> kAddEntryHeader24 = {0x84, 0xD4, 0x00, 0x01, 0x24};

}  // namespace

// The card and container master key entries are byte-for-byte identical and wrap under the zero
// key; the master key written depends on the directory that is current when the entry is loaded.
const KeyEntry kCardMasterKeyEntry = {0x01, 0x00, kLoadMasterHeader, kMasterHeader, 16, WrapKey::kZero};
const KeyEntry kInternalPinEntry = {0x00, 0x01, kAddEntryHeader1C, kInternalPinHeader, 8, WrapKey::kCardMasterKey};
const KeyEntry kAdminPinEntry = {0x00, 0x01, kAddEntryHeader24, kAdminPinHeader, 16, WrapKey::kCardMasterKey};
const KeyEntry kUserPinEntry = {0x00, 0x01, kAddEntryHeader24, kUserPinHeader, 16, WrapKey::kCardMasterKey};
const KeyEntry kMfKey03Entry = {0x00, 0x01, kAddEntryHeader24, kKey03Header, 16, WrapKey::kCardMasterKey};
const KeyEntry kContainerMasterKeyEntry = {0x01, 0x00, kLoadMasterHeader, kMasterHeader, 16, WrapKey::kZero};
// Container key 03 and the random key wrap under the default card key, so building a container
// does not read g_CardMasterKey.
const KeyEntry kContainerKey03Entry = {0x00, 0x01, kAddEntryHeader24, kKey03Header, 16, WrapKey::kDefaultCardKey};
const KeyEntry kContainerRandomKeyEntry = {0x00, 0x01, kAddEntryHeader24, kRandomKeyHeader, 16, WrapKey::kDefaultCardKey};

FileSpec MfFile() {
    return {kKindMf, {0x3F, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x38, 0x00, 0x00, 0x00}};
}

FileSpec MfKeyFile() {
    // Only the identifier and the size vary: 120 bytes is written as 00 78.
    return {kKindKeyFile, {kMfKeyFile[0], kMfKeyFile[1], Hi(kMfKeyFileSize), Lo(kMfKeyFileSize), 0x00, 0x33, 0x00, 0x00}};
}

FileSpec ContainerListFile(uint8_t records) {
    // The record count is stored as given, so the caller sets it; the record length 128 fits in
    // one byte as 80.
    return {kKindLinearFixed,
            {kContainerList[0], kContainerList[1], Lo(kRecordLength), records, 0x00, 0x00, 0x00, 0x00, 0x00,
             0x00, 0x00, 0x33, 0x00, 0x00, 0x00}};
}

FileSpec ContainerDirectory(const FileId& id, uint16_t size) {
    // A container of kContainerSize 3000 bytes gets the size bytes 0B B8.
    return {kKindDf, {id[0], id[1], Hi(size), Lo(size), 0x00, 0x00, 0x00, 0x00, 0x00, 0x39, 0x00, 0x00, 0x00}};
}

FileSpec ContainerKeyFile() {
    return {kKindKeyFile,
            {kContainerKeyFile[0], kContainerKeyFile[1], Hi(kContainerKeyFileSize), Lo(kContainerKeyFileSize),
             0x00, 0x33, 0x00, 0x00}};
}

FileSpec KeyPropertyFile() {
    return {kKindTransparent, {0x00, 0x1A, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x33, 0x00, 0x00}};
}

FileSpec CspInfoFile() {
    return {kKindTransparent, {0x00, 0x0C, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x33, 0x00, 0x00}};
}

FileSpec CertificateFile() {
    // The extra 2 bytes hold the length prefix, so the file is 2050 bytes, written 08 02.
    constexpr uint16_t size = kCertificateCapacity + 2;
    return {kKindTransparent, {0x00, 0x02, Hi(size), Lo(size), 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x33, 0x00, 0x00}};
}

FileSpec PublicKeyFile(bool on_card_rsa) {
    if (on_card_rsa)
        return {kKindRsaPublic, {0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00}};
    return {kKindTransparent, {0x00, 0x04, 0x00, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};
}

FileSpec PrivateKeyFile(bool on_card_rsa) {
    if (on_card_rsa) return {kKindRsaPrivate, {0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00}};
    return {kKindTransparent, {0x00, 0x05, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};
}

std::array<uint8_t, 8> InternalPinValue() {
    std::array<uint8_t, 8> v{};
    // With kDefaultValue8 all 5A, the result is 5A 5A 5A 5A 5A 5A FF FF.
    std::copy_n(kDefaultValue8.begin(), 6, v.begin());
    v[6] = v[7] = 0xFF;
    return v;
}

std::array<uint8_t, 16> PaddedPin(std::span<const uint8_t> pin) {
    std::array<uint8_t, 16> v;
    v.fill(0xFF);
    // Input longer than 16 bytes is cut to 16, and an empty span leaves all FF; a 4-byte PIN 31 32
    // 33 34 is followed by twelve FF.
    std::copy_n(pin.begin(), std::min<size_t>(pin.size(), v.size()), v.begin());
    return v;
}

}  // namespace qx::layout
