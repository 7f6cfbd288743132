// One token image on disk: the exclusive lock that an open port holds, reading and
// decoding, and the atomic commit (temporary file, fdatasync, rename, fsync of the
// directory), so that a crash at any moment leaves the image as it was before or after
// a command, never in between.
//
// The lock is an flock on `<image>.lock`, not on the image itself: a commit replaces the
// image's inode, and a lock on the old inode would not exclude anyone. The lock file is
// left in place (removing it could hand two processes "the" lock).
#pragma once

#include <filesystem>
#include <memory>
#include <utility>

#include "eeprom.h"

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

// Reads and decodes an image without locking it: 0xE001 when missing, 0xE009 when it is
// not a sound image.
uint16_t ReadImage(const std::filesystem::path& image, Eeprom* eeprom, uint64_t* bytes = nullptr);

class ImageFile {
public:
    // Takes the lock of `image` (0xE002 when held, by this process or another). The image
    // itself need not exist yet.
    static uint16_t Lock(const std::filesystem::path& image, std::unique_ptr<ImageFile>* file);
    // Lock, then read: 0xE001 no image, 0xE002 in use, 0xE009 damaged.
    static uint16_t Open(const std::filesystem::path& image, std::unique_ptr<ImageFile>* file,
                         Eeprom* eeprom);

    // Replaces the image with `eeprom`, atomically and durably. kTokenIoError on failure,
    // in which case the image on disk is the previous one.
    uint16_t Commit(const Eeprom& eeprom);
    uint16_t Reload(Eeprom* eeprom) const { return ReadImage(image_, eeprom); }
    // Removes the image (the lock stays held until this object goes).
    uint16_t Remove();

private:
    ImageFile(std::filesystem::path image, UniqueFd lock, UniqueFd directory);

    std::filesystem::path image_;
    std::filesystem::path temporary_;
    UniqueFd lock_;
    UniqueFd directory_;
};

}  // namespace qx::token
