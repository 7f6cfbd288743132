/*
 * Keeps the card's file tree, rooted at the EEPROM's MF, and the RAM selection of a current DF and
 * EF, and checks creation data, identifiers and memory before any change. Select, BySfi, Create
 * and Delete work relative to the current DF, which ResetSelection or an earlier SELECT sets.
 * Changes to the tree mark the EEPROM with Touch so the image gets committed. Image decoding
 * reuses CreationCapacity to check stored nodes against the same rules.
 */
#include "file_system.h"

#include <algorithm>

#include "card_status.h"

namespace qx::token {
namespace {

// Big-endian read. The caller must already have checked that two bytes exist at `at`, as
// CreationCapacity's length check does for the bytes it reads.
uint16_t Be16(ByteView data, size_t at) {
    return static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
}

// Shortest creation data each kind needs: up to the last byte the card reads (the
// access conditions of transparent, record and key files, the size set of RSA files).
size_t MinimumCreationLength(FileKind kind) {
    switch (kind) {
        case FileKind::kMf: return 2;
        case FileKind::kDf: return 4;
        case FileKind::kTransparent: return 11;
        case FileKind::kLinearFixed: return 12;
        case FileKind::kKeyFile: return 6;
        case FileKind::kRsaPublic:
        case FileKind::kRsaPrivate: return 3;
    }
    return 2;
}

}  // namespace

uint16_t CreationCapacity(FileKind kind, ByteView data, uint16_t pool) {
    // The length check comes first so that every index below is in range: a record file's data[3]
    // exists because its minimum length is 12.
    Require(data.size() >= MinimumCreationLength(kind) && data.size() <= kMaxCreationLength, kSwLength);
    switch (kind) {
        case FileKind::kMf: return pool;
        case FileKind::kDf:
        case FileKind::kTransparent:
        case FileKind::kKeyFile: return Be16(data, 2);
        case FileKind::kLinearFixed:
            Require(data[2] != 0 && data[3] != 0, kSwData);
            // Example: record length 0x10 and count 0x08 give 128 bytes. A zero in either field is
            // refused, and the largest product, 255 x 255 = 65025, fits in 16 bits.
            return static_cast<uint16_t>(data[2] * data[3]);
        case FileKind::kRsaPublic:
        case FileKind::kRsaPrivate: {
            // Byte 2 selects the key size: 00 gives the 1024-bit size set and 01 the 512-bit one.
            // Any other value answers 6A80.
            Require(data[2] <= 0x01, kSwData);
            const bool small = data[2] == 0x01;
            if (kind == FileKind::kRsaPublic) return small ? kRsaPublicSize512 : kRsaPublicSize1024;
            return small ? kRsaPrivateSize512 : kRsaPrivateSize1024;
        }
    }
    // Reached only for a kind value outside the enumerators.
    Fail(kSwP1P2);
}

void FileSystem::ResetSelection() { SetCurrent(eeprom_.mf.get(), nullptr); }

Node& FileSystem::RequireCurrentDf() const {
    Require(current_df_ != nullptr, kSwConditions);
    return *current_df_;
}

Node& FileSystem::RequireCurrentEf() const {
    Require(current_ef_ != nullptr, kSwNoCurrentEf);
    return *current_ef_;
}

Node* FileSystem::Child(const Node& directory, uint16_t fid) {
    for (const auto& child : directory.children)
        if (child->fid == fid) return child.get();
    return nullptr;
}

Node& FileSystem::Select(uint16_t fid) {
    Node* found = nullptr;
    if (Node* df = current_df_) {
        found = Child(*df, fid);
        if (!found && df->fid == fid) found = df;
        if (!found && df->parent) {
            if (df->parent->fid == fid) found = df->parent;
            else found = Child(*df->parent, fid);
        }
    }
    // 3F00 finds the MF from anywhere, even with no current DF. On a blank card mf is null, so the
    // call fails with 6A82.
    if (!found && fid == kMfFid) found = eeprom_.mf.get();
    Require(found != nullptr, kSwNotFound);
    // Selecting an EF makes its parent the current DF, so later SFI lookups search that EF's own
    // directory.
    if (found->is_directory()) SetCurrent(found, nullptr);
    else SetCurrent(found->parent, found);
    return *found;
}

Node& FileSystem::BySfi(uint8_t sfi, bool select) {
    Node& df = RequireCurrentDf();
    for (const auto& child : df.children) {
        // Only EFs match, and the first child in creation order wins. Example: FID 0x0102 has SFI
        // 0x02.
        if (!child->is_directory() && (child->fid & 0x1F) == sfi) {
            if (select) current_ef_ = child.get();
            return *child;
        }
    }
    Fail(kSwNotFound);
}

Node& FileSystem::Create(FileKind kind, ByteView data) {
    // Capacity is computed first, so malformed data fails with 6700 or 6A80 before the MF and
    // parent checks.
    const uint16_t capacity = CreationCapacity(kind, data, eeprom_.profile.pool_size);
    const uint16_t fid = Be16(data, 0);
    auto node = std::make_unique<Node>();
    node->kind = kind;
    node->fid = fid;
    node->creation.assign(data.begin(), data.end());
    node->size = capacity;

    // The MF needs no parent. It only requires a blank card and the FID 3F00, and it becomes the
    // current DF.
    if (kind == FileKind::kMf) {
        Require(!eeprom_.mf, kSwFileExists);
        Require(fid == kMfFid, kSwData);
        eeprom_.mf = std::move(node);
        eeprom_.Touch();
        SetCurrent(eeprom_.mf.get(), nullptr);
        return *eeprom_.mf;
    }

    Require(eeprom_.mf != nullptr, kSwConditions);
    Node& parent = RequireCurrentDf();
    Require(fid != 0xFFFF, kSwData);
    // These are the same FID rules DecodeNode applies to a loaded image.
    Require(fid != kMfFid && fid != parent.fid && !Child(parent, fid), kSwFileExists);
    Require(node->cost() <= parent.free_space(), kSwNoMemory);
    // A new directory is allowed only while the parent's depth is below kMaxDirectoryDepth. Both
    // memory failures answer 6A84.
    Require(!node->is_directory() || parent.depth() < kMaxDirectoryDepth, kSwNoMemory);

    // Data files start zero-filled to their full capacity, which is exactly the content length the
    // image codec writes and reads back.
    if (kind == FileKind::kTransparent || kind == FileKind::kLinearFixed)
        node->content.assign(node->size, 0x00);
    node->parent = &parent;
    // The raw pointer is kept because `node` is empty after the move into children.
    Node* created = node.get();
    parent.children.push_back(std::move(node));
    eeprom_.Touch();
    if (created->is_directory()) SetCurrent(created, nullptr);
    else current_ef_ = created;
    return *created;
}

void FileSystem::Delete(uint16_t fid) {
    Node& df = RequireCurrentDf();
    auto it = std::find_if(df.children.begin(), df.children.end(),
                           [fid](const auto& child) { return child->fid == fid; });
    Require(it != df.children.end(), kSwNotFound);
    // Every EF made current is a child of the current DF, so current_ef_ is the selection pointer
    // that can point at the erased child.
    if (current_ef_ == it->get()) current_ef_ = nullptr;
    df.children.erase(it);
    eeprom_.Touch();
}

void FileSystem::ClearCurrentDf() {
    Node& df = RequireCurrentDf();
    // Only a DF qualifies: on the MF this answers 6985.
    Require(df.kind == FileKind::kDf, kSwConditions);
    current_ef_ = nullptr;
    // Clearing an empty DF leaves the EEPROM unmarked, so no commit follows.
    if (df.children.empty()) return;
    df.children.clear();
    eeprom_.Touch();
}

Node* FileSystem::KeyFileOf(const Node& directory) {
    for (const auto& child : directory.children)
        if (child->kind == FileKind::kKeyFile) return child.get();
    return nullptr;
}

uint32_t FileSystem::FreeMemory() const {
    // Before the MF exists, the whole pool is free. Afterwards, the MF's capacity is the pool, so
    // its free space is the card's.
    if (!eeprom_.mf) return eeprom_.profile.pool_size;
    return eeprom_.mf->free_space();
}

}  // namespace qx::token
