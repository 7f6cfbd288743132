/// @file container_record.h
/// One record of the container list (card file 00E2) as Read_ContainerList returns it and
/// Update_ContainerList takes it. Record n describes key container n, directory AD (F0+n):
///
///     0-1 directory identifier | 2 state | 3 name length L | 4.. name (L bytes) | FF to 128
///
/// Record 1 of an issued card is the active container named "QX CSP"; the others start
/// free with an empty name.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qx::container_record {

inline constexpr size_t kLength = 128;
inline constexpr size_t kMaxRecords = 10;     ///< a full-size card; a small one has one
inline constexpr size_t kIdOffset = 0;
inline constexpr size_t kStateOffset = 2;
inline constexpr size_t kNameLengthOffset = 3;
inline constexpr size_t kNameOffset = 4;
inline constexpr size_t kMaxName = kLength - kNameOffset;
inline constexpr uint8_t kStateFree = 0x00;
inline constexpr uint8_t kStateActive = 0x01;
inline constexpr uint8_t kFill = 0xFF;

using Record = std::array<uint8_t, kLength>;

/// A record for directory `id` (2 bytes). A name longer than kMaxName is cut there;
/// callers refuse such names before they get here.
inline Record Make(const uint8_t* id, uint8_t state, std::span<const uint8_t> name) {
    Record r;
    r.fill(kFill);
    r[kIdOffset] = id[0];
    r[kIdOffset + 1] = id[1];
    r[kStateOffset] = state;
    const size_t n = std::min(name.size(), kMaxName);
    r[kNameLengthOffset] = static_cast<uint8_t>(n);
    std::copy_n(name.begin(), n, r.begin() + kNameOffset);
    return r;
}

}  // namespace qx::container_record
