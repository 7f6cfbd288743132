/*
 * Classifies CREATE FILE kinds and sums the space taken by a directory's children or a key file's
 * entries.
 */
#include "node.h"

namespace qx::token {

bool IsKnownKind(uint8_t p2) {
    switch (static_cast<FileKind>(p2)) {
        case FileKind::kMf:
        case FileKind::kDf:
        case FileKind::kTransparent:
        case FileKind::kLinearFixed:
        case FileKind::kKeyFile:
        case FileKind::kRsaPublic:
        case FileKind::kRsaPrivate: return true;
    }
    return false;
}

uint64_t Node::used() const {
    uint64_t total = 0;
    // A DF holding a 100-byte transparent file and an empty sub-DF of pool 200 uses 116 + 248 =
    // 364.
    for (const auto& child : children) total += child->cost();
    return total;
}

size_t Node::key_bytes() const {
    size_t total = 0;
    for (const auto& entry : keys) total += entry.stored_size();
    return total;
}

}  // namespace qx::token
