// The system directory: where the library's system-wide configuration lives (QXAPP.INI,
// the issuer key). It stands in for the Windows system directory and registry.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace qx::config {

/// Default system directory when QXAPP_SYSCONFDIR is not set.
inline constexpr std::string_view kDefaultSystemDirectory = "/etc/qxapp";

/// $QXAPP_SYSCONFDIR when it is set and not empty, otherwise /etc/qxapp. Looked up on
/// every call, so a changed environment takes effect at once.
std::string SystemDirectory();

/// Path of `name` inside the system directory.
std::string SystemFilePath(std::string_view name);

/// The whole content of file `name` of the system directory, if it exists, is a regular
/// file (symbolic links are followed) and holds at most `max_size` bytes; otherwise
/// nullopt.
std::optional<Bytes> ReadSystemFile(std::string_view name, size_t max_size);

/// What reading a secret file found.
struct PrivateFile {
    enum class Outcome { kRead, kMissing, kRefused };
    Outcome outcome = Outcome::kMissing;
    SecureBytes value;         ///< the content when read
    const char* reason = "";   ///< why it was refused, for a trace comment
};

/// Like ReadSystemFile, for secrets: the file is read only if it is a regular file itself
/// (not a symbolic link) that neither group nor others may read or write, as ssh treats
/// private keys. A file that is not there is missing; one that is there but fails these
/// checks, cannot be read or is over `max_size` bytes is refused, so the caller can tell a
/// misconfigured secret from an absent one. The content is kept in a buffer that wipes
/// itself.
PrivateFile ReadPrivateSystemFile(std::string_view name, size_t max_size);

}  // namespace qx::config
