#include "image_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <qxapp/status.h>
#include <qxtoken/token.h>

#include "image_codec.h"

namespace qx::token {
namespace {

// Two slots of the largest size and the header; a larger file is not ours.
constexpr off_t kMaxImageBytes = kSlotsOffset + 2 * off_t{kMaxSlotSize};

bool WriteAllAt(int fd, ByteView data, off_t offset) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ReadAllAt(int fd, uint8_t* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::filesystem::path DirectoryOf(const std::filesystem::path& image) {
    std::filesystem::path dir = image.parent_path();
    return dir.empty() ? std::filesystem::path(".") : dir;
}

// Opening never follows a link and never waits (a FIFO would block until a writer came).
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

uint16_t OpenStatus(int error) {
    // ELOOP: a symbolic link; ENXIO, EISDIR and the like: not a file we can use.
    return error == ENOENT ? kRdNoReader : kRdImageCorrupt;
}

// Reads the whole of a regular file and decodes it.
uint16_t ReadFrom(int fd, std::optional<DecodedImage>* decoded, uint64_t* bytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxImageBytes) return kRdImageCorrupt;
    SecureBytes data(static_cast<size_t>(st.st_size));
    if (!ReadAllAt(fd, data.data(), data.size())) return kRdImageCorrupt;
    *decoded = DecodeImageFile(data);
    if (!*decoded) return kRdImageCorrupt;
    if (bytes) *bytes = data.size();
    return kSwSuccess;
}

// Room for the state to grow without replacing the file: half the pool again beyond
// the pool itself (content, creation bytes and the encoding's own bytes), at least twice
// the state now, in whole pages.
uint32_t SlotSizeFor(size_t body, uint16_t pool) {
    const size_t wanted = std::max(2 * body, size_t{pool} + pool / 2 + 4096) + kSlotOverhead;
    const size_t rounded = (wanted + kSlotAlignment - 1) / kSlotAlignment * kSlotAlignment;
    return static_cast<uint32_t>(std::min<size_t>(rounded, kMaxSlotSize));
}

bool RoundTrips(ByteView body) {
    std::optional<Eeprom> decoded = DecodeBody(body);
    if (!decoded) return false;
    const SecureBytes again = EncodeBody(*decoded);
    const ByteView a = again;
    return std::equal(a.begin(), a.end(), body.begin(), body.end());
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

uint16_t ReadImage(const std::filesystem::path& image, Eeprom* eeprom, ImageFacts* facts) {
    UniqueFd fd(::open(image.c_str(), O_RDONLY | kOpenFlags));
    if (!fd.valid()) return OpenStatus(errno);
    std::optional<DecodedImage> decoded;
    uint64_t bytes = 0;
    if (uint16_t st = ReadFrom(fd.get(), &decoded, &bytes); st != kSwSuccess) return st;
    *eeprom = std::move(decoded->eeprom);
    if (facts) *facts = {decoded->format, bytes, decoded->sequence, decoded->other_slot_valid};
    return kSwSuccess;
}

ImageFile::ImageFile(std::filesystem::path image, UniqueFd lock, UniqueFd directory)
    : image_(std::move(image)), lock_(std::move(lock)), directory_(std::move(directory)) {
    temporary_ = image_;
    temporary_ += ".tmp";
}

uint16_t ImageFile::Lock(const std::filesystem::path& image, std::unique_ptr<ImageFile>* file) {
    std::filesystem::path lock_path = image;
    lock_path += ".lock";
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | kOpenFlags, 0600));
    if (!lock.valid()) return errno == ENOENT ? kRdNoReader : kTokenIoError;
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? kRdInUse : kTokenIoError;
    }
    UniqueFd directory(::open(DirectoryOf(image).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) return kTokenIoError;
    file->reset(new ImageFile(image, std::move(lock), std::move(directory)));
    // Only the lock holder writes the temporary file: one that is here now was left by a
    // writer that died between creating and renaming it.
    ::unlink((*file)->temporary_.c_str());
    return kSwSuccess;
}

uint16_t ImageFile::Open(const std::filesystem::path& image, std::unique_ptr<ImageFile>* file,
                         Eeprom* eeprom) {
    // No lock file is left behind for a port that has no image.
    struct stat st {};
    if (::lstat(image.c_str(), &st) != 0) return errno == ENOENT ? kRdNoReader : kRdImageCorrupt;
    if (!S_ISREG(st.st_mode)) return kRdImageCorrupt;
    std::unique_ptr<ImageFile> locked;
    if (uint16_t st_lock = Lock(image, &locked); st_lock != kSwSuccess) return st_lock;
    if (uint16_t st_read = locked->ReadOpen(eeprom); st_read != kSwSuccess) return st_read;
    *file = std::move(locked);
    return kSwSuccess;
}

uint16_t ImageFile::ReadOpen(Eeprom* eeprom) {
    UniqueFd fd(::open(image_.c_str(), O_RDWR | kOpenFlags));
    bool writable = fd.valid();
    // A read-only image still opens; its commits replace it as a whole.
    if (!writable && (errno == EACCES || errno == EROFS || errno == EPERM))
        fd = UniqueFd(::open(image_.c_str(), O_RDONLY | kOpenFlags));
    if (!fd.valid()) return OpenStatus(errno);
    std::optional<DecodedImage> decoded;
    if (uint16_t st = ReadFrom(fd.get(), &decoded, nullptr); st != kSwSuccess) return st;
    fd_ = std::move(fd);
    writable_ = writable;
    format_ = decoded->format;
    slot_size_ = decoded->slot_size;
    current_slot_ = decoded->current_slot;
    sequence_ = decoded->sequence;
    *eeprom = std::move(decoded->eeprom);
    return kSwSuccess;
}

uint16_t ImageFile::Reload(Eeprom* eeprom) {
    if (!fd_.valid()) return ReadImage(image_, eeprom);
    std::optional<DecodedImage> decoded;
    if (uint16_t st = ReadFrom(fd_.get(), &decoded, nullptr); st != kSwSuccess) return st;
    current_slot_ = decoded->current_slot;
    sequence_ = decoded->sequence;
    *eeprom = std::move(decoded->eeprom);
    return kSwSuccess;
}

uint16_t ImageFile::Failed(const std::string& what, int error) {
    failure_ = what;
    if (error == EFBIG) failure_ += ": the file size limit was reached";
    else if (error != 0) failure_ += std::string(": ") + std::strerror(error);
    return kTokenIoError;
}

uint16_t ImageFile::Commit(const Eeprom& eeprom) {
    failure_.clear();
    const SecureBytes body = EncodeBody(eeprom);
    // The check that keeps a card from destroying itself: a state the format cannot
    // express (a count that does not fit its byte, say) would make an image that no
    // longer opens. Better to refuse this one change and keep the card.
    if (!RoundTrips(body))
        return Failed("the card's state cannot be stored in its image (the change was refused)", 0);
    if (format_ == kSlottedFormat && writable_ && body.size() + kSlotOverhead <= slot_size_) return WriteSlot(body);
    return Rewrite(body, eeprom.profile.pool_size);
}

uint16_t ImageFile::WriteSlot(ByteView body) {
    const int target = 1 - current_slot_;
    const off_t offset = kSlotsOffset + static_cast<off_t>(target) * slot_size_;
    const SecureBytes slot = EncodeSlot(sequence_ + 1, body);
    if (!WriteAllAt(fd_.get(), slot, offset) || ::fdatasync(fd_.get()) != 0) {
        const int error = errno;
        // Best effort: a slot that may hold the refused state must not win on the next
        // open. Without its sequence number and length it fails its checksum.
        const uint8_t zeros[12] = {};
        if (WriteAllAt(fd_.get(), ByteView(zeros, sizeof zeros), offset)) ::fdatasync(fd_.get());
        return Failed("cannot write the token image " + image_.string(), error);
    }
    current_slot_ = target;
    ++sequence_;
    return kSwSuccess;
}

uint16_t ImageFile::Rewrite(ByteView body, uint16_t pool) {
    const uint32_t slot_size = SlotSizeFor(body.size(), pool);
    if (body.size() + kSlotOverhead > slot_size)
        return Failed("the card's state is too large for a token image", 0);
    // Both slots hold the state, so that every slot of a sound image is valid.
    SecureBytes file = EncodeSlottedHeader(slot_size);
    const SecureBytes first = EncodeSlot(sequence_ + 1, body);
    const SecureBytes second = EncodeSlot(sequence_ + 2, body);
    file.append(first);
    file.resize(kSlotsOffset + size_t{slot_size}, 0x00);
    file.append(second);
    file.resize(kSlotsOffset + 2 * size_t{slot_size}, 0x00);

    ::unlink(temporary_.c_str());
    UniqueFd out(::open(temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | kOpenFlags, 0600));
    if (!out.valid()) return Failed("cannot create " + temporary_.string(), errno);
    if (!WriteAllAt(out.get(), file, 0) || ::fdatasync(out.get()) != 0) {
        const int error = errno;
        ::unlink(temporary_.c_str());
        return Failed("cannot write " + temporary_.string(), error);
    }
    if (::rename(temporary_.c_str(), image_.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary_.c_str());
        return Failed("cannot replace the token image " + image_.string(), error);
    }
    fd_ = std::move(out);
    writable_ = true;
    format_ = kSlottedFormat;
    slot_size_ = slot_size;
    current_slot_ = 1;
    sequence_ += 2;
    // The rename is only durable once the directory is.
    if (::fsync(directory_.get()) != 0) return Failed("cannot sync the token directory", errno);
    return kSwSuccess;
}

uint16_t ImageFile::Remove() {
    if (::unlink(image_.c_str()) != 0) return errno == ENOENT ? kRdNoReader : kTokenIoError;
    ::fsync(directory_.get());
    fd_ = UniqueFd();
    format_ = 0;
    return kSwSuccess;
}

}  // namespace qx::token
