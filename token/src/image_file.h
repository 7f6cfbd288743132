// One token image on disk: the exclusive lock that an open port holds, reading and
// decoding, and the commit, so that a crash at any moment leaves the image as it was
// before or after a command, never in between.
//
// A commit writes the state into the slot that is not current, with the next sequence
// number, and syncs it once (fdatasync): the slot is then current. A crash while the
// slot is written leaves a slot that fails its checksum, and the other slot still holds
// the state before the command. Images are replaced as a whole (temporary file,
// fdatasync, rename, fsync of the directory) only when they are created, when an image
// of the single-copy format is written for the first time, and when the state outgrows
// its slots.
//
// The lock is an flock on `<image>.lock`, not on the image itself: a whole-image
// replacement changes the image's inode, and a lock on the old inode would not exclude
// anyone. The lock file is left in place (removing it could hand two processes "the"
// lock).
//
// Only regular files are images: the image is opened with O_NOFOLLOW and O_NONBLOCK and
// its type checked before anything is read, so a symbolic link, a FIFO, a device or a
// directory at the image path is refused (0xE009) at once instead of being followed,
// waited on or replaced.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "eeprom.h"
#include "common/bytes.h"

namespace qx::token {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    ~UniqueFd();
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// What InspectImage reports beside the state.
struct ImageFacts {
    uint16_t format = 0;
    uint64_t bytes = 0;
    uint64_t sequence = 0;        // format 2: the current slot's number
    bool other_slot_valid = false;
};

// Reads and decodes an image without locking it: 0xE001 when missing, 0xE009 when it is
// not a sound image (or not a regular file).
uint16_t ReadImage(const std::filesystem::path& image, Eeprom* eeprom, ImageFacts* facts = nullptr);

class ImageFile {
public:
    // Takes the lock of `image` (0xE002 when held, by this process or another). The image
    // itself need not exist yet. A temporary file left by a writer that died is removed.
    static uint16_t Lock(const std::filesystem::path& image, std::unique_ptr<ImageFile>* file);
    // Lock, then read: 0xE001 no image, 0xE002 in use, 0xE009 damaged.
    static uint16_t Open(const std::filesystem::path& image, std::unique_ptr<ImageFile>* file,
                         Eeprom* eeprom);

    // Stores `eeprom` durably. First checks that what it is about to write decodes back to
    // the same bytes; a state the image cannot hold is refused (kTokenIoError) and nothing
    // is written. On failure the image on disk holds the previous state.
    uint16_t Commit(const Eeprom& eeprom);
    // Reads the image again (after a failed commit).
    uint16_t Reload(Eeprom* eeprom);
    // Removes the image (the lock stays held until this object goes).
    uint16_t Remove();

    // Why the last commit failed, in words ("" after a success).
    const std::string& failure() const { return failure_; }
    uint16_t format() const { return format_; }

private:
    explicit ImageFile(std::filesystem::path image, UniqueFd lock, UniqueFd directory);
    uint16_t ReadOpen(Eeprom* eeprom);
    uint16_t WriteSlot(ByteView body);
    uint16_t Rewrite(ByteView body, uint16_t pool);
    uint16_t Failed(const std::string& what, int error);

    std::filesystem::path image_;
    std::filesystem::path temporary_;
    UniqueFd lock_;
    UniqueFd directory_;
    UniqueFd fd_;               // the image, once read or written
    bool writable_ = false;     // fd_ was opened for writing
    uint16_t format_ = 0;       // of the image fd_ holds; 0 before there is one
    uint32_t slot_size_ = 0;
    int current_slot_ = 0;
    uint64_t sequence_ = 0;
    std::string failure_;
};

}  // namespace qx::token
