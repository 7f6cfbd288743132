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

namespace qx {
namespace container_record {

constexpr size_t kLength = 128;
constexpr size_t kMaxRecords = 10;     ///< a full-size card; a small one has one
constexpr size_t kIdOffset = 0;
constexpr size_t kStateOffset = 2;
constexpr size_t kNameLengthOffset = 3;
constexpr size_t kNameOffset = 4;
constexpr size_t kMaxName = kLength - kNameOffset;
constexpr uint8_t kStateFree = 0x00;
constexpr uint8_t kStateActive = 0x01;
constexpr uint8_t kFill = 0xFF;

typedef std::array<uint8_t, kLength> Record;

/// A record for directory `id` (2 bytes) with `name_length` bytes of name. A name longer
/// than kMaxName is cut there; callers refuse such names before they get here.
inline Record Make(const uint8_t* id, uint8_t state, const uint8_t* name, size_t name_length) {
    Record r;
    r.fill(kFill);
    r[kIdOffset] = id[0];
    r[kIdOffset + 1] = id[1];
    r[kStateOffset] = state;
    const size_t n = name ? std::min(name_length, kMaxName) : 0;
    r[kNameLengthOffset] = static_cast<uint8_t>(n);
    std::copy(name, name + n, r.begin() + kNameOffset);
    return r;
}

}  // namespace container_record
}  // namespace qx
