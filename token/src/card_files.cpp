// File commands: SELECT, READ/UPDATE BINARY, READ/UPDATE RECORD, CREATE FILE,
// DELETE FILE, CLEAR DF and GET INFO.
#include <algorithm>

#include "card.h"
#include "card_status.h"

namespace qx::token {
namespace {

// Creation bytes holding access conditions.
constexpr size_t kReadCondition = 5;          // transparent and record files
constexpr size_t kBinaryWriteCondition = 10;  // transparent files
constexpr size_t kRecordWriteCondition = 11;  // linear fixed files
constexpr uint8_t kRecordByNumber = 0x04;
constexpr size_t kInfoSize = 15;

uint16_t Fid(ByteView data) { return static_cast<uint16_t>(data[0] << 8 | data[1]); }

void RequireNoData(const Command& c) { Require(!c.has_data, kSwLength); }

}  // namespace

Card::Reply Card::Select(const Command& c) {
    Require(c.p1 == 0x00 && (c.p2 == 0x00 || c.p2 == 0x0C), kSwP1P2);
    Require(c.data.size() == 2, kSwLength);
    fs_.Select(Fid(c.data));
    return {};
}

// P1 bit 8 set: short identifier P1 & 1F in the current DF (which becomes the current
// EF), offset P2. Otherwise the current EF at offset P1 P2.
Node& Card::BinaryTarget(const Command& c, uint32_t& offset) {
    Node* file = nullptr;
    if (c.p1 & 0x80) {
        Require((c.p1 & 0x60) == 0, kSwWrongParams);
        file = &fs_.BySfi(c.p1 & 0x1F, true);
        offset = c.p2;
    } else {
        file = &fs_.RequireCurrentEf();
        offset = c.p1p2();
    }
    Require(file->kind == FileKind::kTransparent, kSwIncompatibleFile);
    return *file;
}

Card::Reply Card::ReadBinary(const Command& c) {
    RequireNoData(c);
    Require(c.le.has_value(), kSwLength);
    uint32_t offset = 0;
    Node& file = BinaryTarget(c, offset);
    Require(security_.Allows(file.creation_byte(kReadCondition), *file.parent), kSwSecurity);
    Require(offset <= file.size, kSwWrongParams);
    Require(offset + *c.le <= file.size, kSwLength);
    return {SecureBytes(ByteView(file.content).subspan(offset, *c.le))};
}

Card::Reply Card::UpdateBinary(const Command& c) {
    Require(c.has_data, kSwLength);
    uint32_t offset = 0;
    Node& file = BinaryTarget(c, offset);
    Require(security_.Allows(file.creation_byte(kBinaryWriteCondition), *file.parent), kSwSecurity);
    Require(offset <= file.size, kSwWrongParams);
    Require(offset + c.data.size() <= file.size, kSwLength);
    auto at = file.content.begin() + offset;
    if (!std::equal(c.data.begin(), c.data.end(), at)) {
        std::copy(c.data.begin(), c.data.end(), at);
        eeprom_.Touch();
    }
    return {};
}

Node& Card::RecordTarget(const Command& c) {
    Require(c.p2 == kRecordByNumber, kSwP1P2);
    Node& file = fs_.RequireCurrentEf();
    Require(file.kind == FileKind::kLinearFixed, kSwIncompatibleFile);
    return file;
}

Card::Reply Card::ReadRecord(const Command& c) {
    RequireNoData(c);
    Require(c.le.has_value(), kSwLength);
    Node& file = RecordTarget(c);
    Require(security_.Allows(file.creation_byte(kReadCondition), *file.parent), kSwSecurity);
    Require(c.p1 >= 1 && c.p1 <= file.record_count(), kSwNoRecord);
    const size_t length = file.record_length();
    return {SecureBytes(ByteView(file.content).subspan((c.p1 - 1) * length, length))};
}

Card::Reply Card::UpdateRecord(const Command& c) {
    Require(c.has_data, kSwLength);
    Node& file = RecordTarget(c);
    Require(security_.Allows(file.creation_byte(kRecordWriteCondition), *file.parent), kSwSecurity);
    Require(c.p1 >= 1 && c.p1 <= file.record_count(), kSwNoRecord);
    const size_t length = file.record_length();
    Require(c.data.size() == length, kSwLength);
    auto at = file.content.begin() + (c.p1 - 1) * length;
    if (!std::equal(c.data.begin(), c.data.end(), at)) {
        std::copy(c.data.begin(), c.data.end(), at);
        eeprom_.Touch();
    }
    return {};
}

// Creating needs the master right of the directory that receives the file: on a blank
// card the right the transport key gives, afterwards the MF's or the DF's master key.
Card::Reply Card::CreateFile(const Command& c) {
    Require(c.p1 == 0x00, kSwWrongParams);
    Require(IsKnownKind(c.p2), kSwP1P2);
    Require(c.has_data, kSwLength);
    const auto kind = static_cast<FileKind>(c.p2);
    if (kind == FileKind::kMf) {
        Require(security_.MfMaster(), kSwSecurity);
    } else {
        Require(fs_.mf() != nullptr, kSwConditions);
        Require(security_.MasterOf(fs_.RequireCurrentDf()), kSwSecurity);
    }
    fs_.Create(kind, c.data);
    return {};
}

Card::Reply Card::DeleteFile(const Command& c) {
    Require(c.p1p2() == 0, kSwWrongParams);
    Require(c.data.size() == 2, kSwLength);
    Require(security_.MasterOf(fs_.RequireCurrentDf()), kSwSecurity);
    fs_.Delete(Fid(c.data));
    return {};
}

Card::Reply Card::ClearDf(const Command& c) {
    Require(c.p1p2() == 0, kSwWrongParams);
    RequireNoData(c);
    Node& df = fs_.RequireCurrentDf();
    Require(df.kind == FileKind::kDf, kSwConditions);
    Require(security_.MasterOf(df), kSwSecurity);
    fs_.ClearCurrentDf();
    return {};
}

// version(2) 00 type(1) serial(9) free memory(2, big-endian)
Card::Reply Card::GetInfo(const Command& c) {
    Require(c.p1p2() == 0, kSwWrongParams);
    RequireNoData(c);
    const Profile& p = eeprom_.profile;
    const uint32_t free = std::min<uint32_t>(fs_.FreeMemory(), 0xFFFF);
    static_assert(sizeof(Profile::version) + 2 + sizeof(Profile::serial) + 2 == kInfoSize);
    // Sized once and filled in place: growing it byte by byte trips GCC 12's bounds
    // analysis at -O3.
    SecureBytes info(kInfoSize);
    uint8_t* out = info.data();
    out = std::copy(p.version.begin(), p.version.end(), out);
    *out++ = 0x00;
    *out++ = static_cast<uint8_t>(p.type_letter);
    out = std::copy(p.serial.begin(), p.serial.end(), out);
    *out++ = static_cast<uint8_t>(free >> 8);
    *out = static_cast<uint8_t>(free);
    return {std::move(info)};
}

}  // namespace qx::token
