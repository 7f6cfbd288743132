/// @file token.h
/// The virtual token: a card emulated in process, whose EEPROM is one image file.
///
/// - Images: CreateImage / EraseImage / InspectImage, and where the reader back end
///   looks for them (TokenDirectory, ImagePath: port q is `port-<q>.qxt`).
/// - VirtualToken: an open image with its card. Opening takes an exclusive lock on the
///   image (a second opener, in this or another process, gets 0xE002); every command
///   that changes the card's EEPROM is committed to the image (atomically, one data
///   sync) before its answer is returned.
/// - Only a regular file is an image: a symbolic link, FIFO or directory at the image
///   path is refused with 0xE009 (never followed, waited on or replaced).
///
/// Statuses: 0x9000 success; 0xE001 no image; 0xE002 image in use; 0xE009 image
/// unreadable or corrupt; kTokenExists and kTokenIoError below.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <qxapp/status.h>
#include <qxtoken/profile.h>

#include "common/bytes.h"

namespace qx::token {

/// CreateImage found an image and was not told to replace it.
inline constexpr uint16_t kTokenExists = qx::kRdImageExists;
/// The image or its directory could not be created or written.
inline constexpr uint16_t kTokenIoError = qx::kRdImageIoError;

/// QXAPP_TOKEN_DIR if set and not empty, else $XDG_DATA_HOME/qxapp/tokens, else
/// ~/.local/share/qxapp/tokens.
std::filesystem::path TokenDirectory();
/// `<directory>/port-<port>.qxt`.
std::filesystem::path ImagePath(int port, const std::filesystem::path& directory = TokenDirectory());

enum class CreateMode { kFailIfExists, kReplace };
/// Writes a blank card with this profile (no MF yet, transport key 16 zero bytes). An
/// all-zero serial in the profile is replaced by a random one. Creates the directory
/// (mode 0700) if needed; the image is mode 0600.
uint16_t CreateImage(const std::filesystem::path& image, const Profile& profile,
                     CreateMode mode = CreateMode::kFailIfExists);
/// Deletes an image that no one has open (0xE002 while a port holds it, 0xE001 if absent).
uint16_t EraseImage(const std::filesystem::path& image);

/// One file of the tree, in depth-first order.
struct FileSummary {
    int depth = 0;             ///< 0 for the MF
    uint16_t fid = 0;
    uint8_t kind = 0;          ///< CREATE FILE P2: 00 MF, 02 DF, 03, 04, 0B, 10, 11
    uint32_t size = 0;         ///< capacity in bytes
    uint32_t free = 0;         ///< directories: bytes left for their files
    uint32_t entries = 0;      ///< key files: keys; record files: records
    bool master_key = false;   ///< directories: a master key is loaded
    bool rsa_key = false;      ///< RSA key files: a key is stored
};

struct TokenInfo {
    Profile profile;
    uint32_t free_memory = 0;  ///< as GET INFO reports it
    uint64_t apdu_count = 0;   ///< APDUs the card has processed, as last committed
    std::vector<FileSummary> files;
    uint64_t image_bytes = 0;
    /// 1: one copy, replaced as a whole by each commit (images written before format 2;
    /// converted on their first commit); 2: two state slots written in place.
    uint16_t format = 0;
};
/// Reads an image without opening a port (no lock needed: a commit never touches the
/// current state's bytes). While a port is open the APDU count may lag by the read-only commands
/// since the last commit.
uint16_t InspectImage(const std::filesystem::path& image, TokenInfo* info);
/// A few lines of text: profile, memory, APDU count and the file tree.
std::string DescribeToken(const TokenInfo& info);

/// What the card answers: response data (possibly a secret, hence wiped) and SW1 SW2.
struct CardResponse {
    SecureBytes data;
    uint16_t sw = 0x9000;
};

class Card;
class ImageFile;

class VirtualToken {
public:
    /// Locks and loads an image. 0xE001 when there is none, 0xE002 when it is open
    /// elsewhere, 0xE009 when it is damaged.
    static uint16_t Open(const std::filesystem::path& image, std::unique_ptr<VirtualToken>* token);
    ~VirtualToken();
    VirtualToken(const VirtualToken&) = delete;
    VirtualToken& operator=(const VirtualToken&) = delete;

    /// Power-on / reset: clears the card's RAM; returns the ATR (at most 33 bytes).
    ByteView Reset();
    /// One command APDU. A command that changes EEPROM is committed first; if that
    /// commit fails the card returns to the image on disk and answers 6581 (if the image
    /// cannot be read either, every later command answers 6581 until it is reopened).
    CardResponse Transmit(ByteView apdu);
    /// Commits the APDU count if read-only commands have moved it since the last commit.
    uint16_t Flush();

    /// Commits written by this object (each: one slot written and fdatasync'd).
    uint64_t commits() const { return commits_; }
    /// Why the last commit failed, in words; "" when it did not.
    std::string last_failure() const;
    uint64_t apdu_count() const;

private:
    VirtualToken(std::unique_ptr<ImageFile> file, std::unique_ptr<Card> card);
    uint16_t Commit();

    std::unique_ptr<ImageFile> file_;
    std::unique_ptr<Card> card_;
    uint64_t committed_count_ = 0;
    uint64_t commits_ = 0;
    bool mute_ = false;
};

}  // namespace qx::token
