#include "platform/config/system_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qx::config {
namespace {

// Closes the descriptor whatever way the read ends.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads the whole file into `buffer` (which has room for max_size + 1 bytes, so that an
// oversized file shows). Returns the byte count, or nullopt on an error or oversize.
std::optional<size_t> ReadAll(int fd, uint8_t* buffer, size_t max_size) {
    size_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer + total, max_size + 1 - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return total;
        total += static_cast<size_t>(n);
        if (total > max_size) return std::nullopt;
    }
}

// O_NONBLOCK: opening a FIFO planted under the file's name must not hang the caller; the
// regular-file check below rejects it right after.
int OpenForReading(const std::string& path, bool no_follow) {
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (no_follow) flags |= O_NOFOLLOW;
    return ::open(path.c_str(), flags);
}

}  // namespace

std::string SystemDirectory() {
    const char* dir = std::getenv("QXAPP_SYSCONFDIR");
    if (dir && *dir) return dir;
    return std::string(kDefaultSystemDirectory);
}

std::string SystemFilePath(std::string_view name) {
    std::string path = SystemDirectory();
    if (path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

std::optional<Bytes> ReadSystemFile(std::string_view name, size_t max_size) {
    Fd fd(OpenForReading(SystemFilePath(name), false));
    if (fd.get() < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    Bytes buffer(max_size + 1);
    const auto n = ReadAll(fd.get(), buffer.data(), max_size);
    if (!n) return std::nullopt;
    buffer.resize(*n);
    return buffer;
}

PrivateFile ReadPrivateSystemFile(std::string_view name, size_t max_size) {
    PrivateFile file;
    auto refuse = [&file](const char* reason) {
        file.outcome = PrivateFile::Outcome::kRefused;
        file.reason = reason;
        return std::move(file);
    };
    // The checks are made on the opened descriptor, so the file cannot be swapped between
    // check and read; O_NOFOLLOW refuses a symbolic link in the last path component.
    Fd fd(OpenForReading(SystemFilePath(name), true));
    if (fd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return file;
        return refuse(errno == ELOOP ? "a symbolic link" : "cannot be opened");
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse("not a regular file");
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) return refuse("group or others have permissions on it");
    SecureBytes buffer(max_size + 1);
    const auto n = ReadAll(fd.get(), buffer.data(), max_size);
    if (!n) return refuse("too long or unreadable");
    buffer.resize(*n);  // shrinking keeps the storage, which is wiped on release
    file.outcome = PrivateFile::Outcome::kRead;
    file.value = std::move(buffer);
    return file;
}

}  // namespace qx::config
