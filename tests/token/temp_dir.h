// A private temporary directory per test, removed afterwards.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

namespace qx::token::testing {

class TempDir {
public:
    // mkdtemp replaces the trailing XXXXXX of the pattern in place and creates the directory; if
    // it fails, path_ stays empty and the destructor removes nothing.
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qxtoken-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        // Errors are collected in `ignored` so that removal never throws from the destructor.
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    // Copying is deleted so that only one object ever removes the directory.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::vector<uint8_t> ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Reads every byte up to end of stream; a file that cannot be opened gives an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::filesystem::path& p, std::span<const uint8_t> bytes) {
    // trunc replaces any earlier content, so the file holds exactly `bytes` afterwards.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace qx::token::testing
