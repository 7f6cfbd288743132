// Creating, erasing and inspecting token images, and where the images live.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <sys/stat.h>

#include <qxtoken/token.h>

#include "card_status.h"
#include "common/hex.h"
#include "file_system.h"
#include "image_file.h"
#include "platform/maths/maths.h"

namespace qx::token {
namespace {

// An unset variable and an empty one both give the empty string, which the callers treat as not
// set.
std::string EnvOrEmpty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Walks depth-first, parent before children, each child one level deeper. Free space and master
// key are filled only for directories, and entries only for key files (key count) and record files
// (record count).
void Summarise(const Node& node, int depth, std::vector<FileSummary>& out) {
    FileSummary s;
    s.depth = depth;
    s.fid = node.fid;
    s.kind = static_cast<uint8_t>(node.kind);
    s.size = node.size;
    if (node.is_directory()) {
        s.free = node.free_space();
        s.master_key = node.master_key.has_value();
    }
    if (node.kind == FileKind::kKeyFile) s.entries = static_cast<uint32_t>(node.keys.size());
    if (node.kind == FileKind::kLinearFixed) s.entries = node.record_count();
    if (node.kind == FileKind::kRsaPublic || node.kind == FileKind::kRsaPrivate) {
        // The key counts as stored when one parameter slot is non-empty: index 1 for a public
        // file, index 2 for a private one.
        s.rsa_key = !node.rsa[node.kind == FileKind::kRsaPublic ? 1 : 2].empty();
    }
    out.push_back(s);
    for (const auto& child : node.children) Summarise(*child, depth + 1, out);
}

const char* KindName(uint8_t kind) {
    switch (static_cast<FileKind>(kind)) {
        case FileKind::kMf: return "MF";
        case FileKind::kDf: return "DF";
        case FileKind::kTransparent: return "transparent";
        case FileKind::kLinearFixed: return "records";
        case FileKind::kKeyFile: return "key file";
        case FileKind::kRsaPublic: return "RSA public key";
        case FileKind::kRsaPrivate: return "RSA private key";
    }
    // A kind byte outside the enumeration falls through the switch to here.
    return "?";
}

}  // namespace

std::filesystem::path TokenDirectory() {
    // The first non-empty source wins: QXAPP_TOKEN_DIR as it is, then XDG_DATA_HOME/qxapp/tokens,
    // then HOME/.local/share/qxapp/tokens.
    if (std::string dir = EnvOrEmpty("QXAPP_TOKEN_DIR"); !dir.empty()) return dir;
    if (std::string data = EnvOrEmpty("XDG_DATA_HOME"); !data.empty())
        return std::filesystem::path(data) / "qxapp" / "tokens";
    return std::filesystem::path(EnvOrEmpty("HOME")) / ".local" / "share" / "qxapp" / "tokens";
}

std::filesystem::path ImagePath(int port, const std::filesystem::path& directory) {
    // Example: port 21 gives port-21.qxt in that directory.
    return directory / ("port-" + std::to_string(port) + ".qxt");
}

uint16_t CreateImage(const std::filesystem::path& image, const Profile& profile, CreateMode mode) {
    try {
        const std::filesystem::path dir = image.parent_path();
        // A parent is created only when it is missing, and only that last directory is then
        // restricted to its owner (0700). Directories that already exist keep their mode.
        if (!dir.empty() && !std::filesystem::exists(dir)) {
            std::filesystem::create_directories(dir);
            ::chmod(dir.c_str(), 0700);
        }
        std::unique_ptr<ImageFile> file;
        // The existence test and the commit both come after the lock is taken.
        if (uint16_t st = ImageFile::Lock(image, &file); st != kSwSuccess) return st;
        // symlink_status makes a dangling symbolic link count as an existing image.
        if (mode == CreateMode::kFailIfExists && std::filesystem::exists(std::filesystem::symlink_status(image)))
            return kTokenExists;
        Eeprom blank;
        blank.profile = profile;
        // A serial left at its value-initialized default is replaced by random bytes; any other
        // serial is kept.
        if (profile.serial == decltype(profile.serial){}) {
            if (MathRandomBytes(static_cast<uint32_t>(blank.profile.serial.size()),
                                blank.profile.serial.data()) != kSwSuccess)
                return kTokenIoError;
        }
        return file->Commit(blank);
    } catch (...) {
        return kTokenIoError;
    }
}

uint16_t EraseImage(const std::filesystem::path& image) {
    try {
        std::unique_ptr<ImageFile> file;
        // A missing image reports kRdNoReader rather than an I/O error.
        if (!std::filesystem::exists(image)) return kRdNoReader;
        if (uint16_t st = ImageFile::Lock(image, &file); st != kSwSuccess) return st;
        return file->Remove();
    } catch (...) {
        return kTokenIoError;
    }
}

uint16_t InspectImage(const std::filesystem::path& image, TokenInfo* info) {
    if (!info) return kStRefused;
    try {
        Eeprom eeprom;
        ImageFacts facts;
        if (uint16_t st = ReadImage(image, &eeprom, &facts); st != kSwSuccess) return st;
        TokenInfo out;
        out.profile = eeprom.profile;
        // With no MF, the whole pool counts as free.
        out.free_memory = eeprom.mf ? eeprom.mf->free_space() : eeprom.profile.pool_size;
        out.apdu_count = eeprom.apdu_count;
        out.image_bytes = facts.bytes;
        out.format = facts.format;
        if (eeprom.mf) Summarise(*eeprom.mf, 0, out.files);
        *info = std::move(out);
        return kSwSuccess;
    } catch (...) {
        return kRdImageCorrupt;
    }
}

std::string DescribeToken(const TokenInfo& info) {
    std::ostringstream s;
    // One byte (width 2) or a big-endian file identifier (width 4).
    const auto h2 = [](unsigned v, int width) {
        // Example: fid 0x3F00 with width 4 keeps both bytes, 3F and 00; a single byte with width 2
        // keeps only the low one.
        const uint8_t be[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        return ToHex(ByteView(be).last(static_cast<size_t>(width) / 2));
    };
    s << "version " << h2(info.profile.version[0], 2) << ' ' << h2(info.profile.version[1], 2)
      << ", type " << info.profile.type_letter << (IsOnCardRsa(info.profile.type_letter) ? " (on-card RSA)" : " (host RSA)")
      << ", serial ";
    for (uint8_t b : info.profile.serial) s << h2(b, 2);
    // Any other format value adds no line.
    if (info.format == 1)
        s << "\nimage format 1 (one copy, replaced by each commit; the next commit converts it to format 2)";
    else if (info.format == 2)
        s << "\nimage format 2 (two state slots, one sync per commit)";
    s << "\npool " << info.profile.pool_size << " bytes, free " << info.free_memory
      << ", APDUs processed " << info.apdu_count << "\n";
    if (info.files.empty()) s << "blank card (no MF)\n";
    for (const FileSummary& f : info.files) {
        // Each tree level adds two spaces of indent.
        s << std::string(2 * static_cast<size_t>(f.depth), ' ') << h2(f.fid, 4) << ' ' << KindName(f.kind)
          << ", " << f.size << " bytes";
        if (f.kind == 0x00 || f.kind == 0x02)
            s << ", " << f.free << " free" << (f.master_key ? ", master key" : ", no master key");
        if (f.kind == 0x0B) s << ", " << f.entries << " keys";
        if (f.kind == 0x04) s << ", " << f.entries << " records";
        if (f.kind == 0x10 || f.kind == 0x11) s << (f.rsa_key ? ", key stored" : ", empty");
        s << "\n";
    }
    return s.str();
}

}  // namespace qx::token
