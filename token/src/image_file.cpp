#include "image_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <qxapp/status.h>
#include <qxtoken/token.h>

#include "image_codec.h"

namespace qx::token {
namespace {

// Far above any image a 64 KiB card can produce; a larger file is not ours.
constexpr off_t kMaxImageBytes = 4 << 20;

bool WriteAll(int fd, ByteView data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, uint8_t* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, out + done, size - done);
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

uint16_t ReadImage(const std::filesystem::path& image, Eeprom* eeprom, uint64_t* bytes) {
    UniqueFd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return errno == ENOENT ? kRdNoReader : kRdImageCorrupt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxImageBytes)
        return kRdImageCorrupt;
    SecureBytes data(static_cast<size_t>(st.st_size));
    if (!ReadAll(fd.get(), data.data(), data.size())) return kRdImageCorrupt;
    std::optional<Eeprom> decoded = DecodeImage(data);
    if (!decoded) return kRdImageCorrupt;
    *eeprom = std::move(*decoded);
    if (bytes) *bytes = data.size();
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
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock.valid()) return errno == ENOENT ? kRdNoReader : kTokenIoError;
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? kRdInUse : kTokenIoError;
    }
    UniqueFd directory(::open(DirectoryOf(image).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) return kTokenIoError;
    file->reset(new ImageFile(image, std::move(lock), std::move(directory)));
    return kSwSuccess;
}

uint16_t ImageFile::Open(const std::filesystem::path& image, std::unique_ptr<ImageFile>* file,
                         Eeprom* eeprom) {
    // No lock file is left behind for a port that has no image.
    struct stat st {};
    if (::stat(image.c_str(), &st) != 0) return errno == ENOENT ? kRdNoReader : kRdImageCorrupt;
    std::unique_ptr<ImageFile> locked;
    if (uint16_t st_lock = Lock(image, &locked); st_lock != kSwSuccess) return st_lock;
    if (uint16_t st_read = ReadImage(image, eeprom); st_read != kSwSuccess) return st_read;
    *file = std::move(locked);
    return kSwSuccess;
}

uint16_t ImageFile::Commit(const Eeprom& eeprom) {
    const SecureBytes bytes = EncodeImage(eeprom);
    {
        UniqueFd out(::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!out.valid() || !WriteAll(out.get(), bytes) || ::fdatasync(out.get()) != 0) {
            ::unlink(temporary_.c_str());
            return kTokenIoError;
        }
    }
    if (::rename(temporary_.c_str(), image_.c_str()) != 0) {
        ::unlink(temporary_.c_str());
        return kTokenIoError;
    }
    // The rename is only durable once the directory is.
    if (::fsync(directory_.get()) != 0) return kTokenIoError;
    return kSwSuccess;
}

uint16_t ImageFile::Remove() {
    if (::unlink(image_.c_str()) != 0) return errno == ENOENT ? kRdNoReader : kTokenIoError;
    ::fsync(directory_.get());
    return kSwSuccess;
}

}  // namespace qx::token
