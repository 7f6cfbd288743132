// The issuer key store: the raw bytes of the card issuer's key value, kept in the file
// issuer.key of the system directory (the registry value of the original platform).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/config/system_directory.h"
#include "common/bytes.h"

namespace qx::config {

inline constexpr std::string_view kIssuerKeyFile = "issuer.key";
/// A value larger than this is not a key; the file then counts as missing.
inline constexpr size_t kMaxIssuerKeyValue = 1024;

/// The stored value, exactly as kept (still masked), when the file is there and sound;
/// otherwise whether it is missing or refused (unreadable, too large, not a regular file,
/// a symbolic link, or readable or writable by group or others). Read afresh on every call.
PrivateFile ReadIssuerKeyValue();

}  // namespace qx::config
