// End-to-end tests on an issued virtual token. Issuing a full-size card takes a while
// (the card generates nine RSA key pairs and commits every change to its image), so each
// kind of card is issued once into a template image, and every test starts from a fresh
// copy of it: the tests stay independent of each other's changes to the card. The
// templates are kept in the build tree under the identity of the test program (its size
// and modification time), so that the one process per test that ctest starts can share
// them too, and a rebuilt program issues its own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include <qxtoken/token.h>

#include "session/key_access.h"
#include "support/virtual_token_fixture.h"

namespace qx::testing {

using KeyAccess = qx::detail::KeyAccess;

inline const std::string kAdminPin = "88888888";
inline const std::string kUserPin = "1234";

inline const uint8_t* Text(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
inline int16_t Len(const std::string& s) { return static_cast<int16_t>(s.size()); }

inline std::string TransformedPin(const std::string& pin) {
    std::string out = pin;
    for (char& ch : out)
        if (static_cast<uint8_t>(ch) & 1) ch = static_cast<char>(static_cast<uint8_t>(ch) | 0x80);
    return out;
}

// A list record as issuance and the container operations write it.
inline Bytes ListRecord(int n, uint8_t state, const std::string& name) {
    Bytes r(128, 0xFF);
    r[0] = 0xAD;
    r[1] = static_cast<uint8_t>(0xF0 + n);
    r[2] = state;
    r[3] = static_cast<uint8_t>(name.size());
    std::copy(name.begin(), name.end(), r.begin() + 4);
    return r;
}

inline qx::token::Profile ProfileOfType(char type, bool small = false) {
    qx::token::Profile p = small ? qx::token::SmallProfile() : qx::token::DefaultProfile();
    p.type_letter = type;
    return p;
}

class IssuedTokenTest : public VirtualTokenTest {
protected:
    // Puts a card of this type on port 21, issued with kAdminPin / kUserPin and the
    // default card master key.
    void UseIssuedToken(char type) {
        const std::filesystem::path cached = TemplateDirectory() / (std::string("issued-") + type + ".qxt");
        std::error_code error;
        if (!TemplateDirectory().empty() &&
            std::filesystem::copy_file(cached, ImagePath(), std::filesystem::copy_options::overwrite_existing, error))
            return;
        CreateToken(ProfileOfType(type));
        CSmart_Key key;
        Connect(key);
        Issue(key, kAdminPin, kUserPin);
        key.DisConnect();
        if (::testing::Test::HasFatalFailure() || TemplateDirectory().empty()) return;
        // Published by rename, so a concurrent test program never copies half a template.
        std::filesystem::path partial = cached;
        partial += ".partial-" + std::to_string(::getpid());
        std::filesystem::copy_file(ImagePath(), partial, std::filesystem::copy_options::overwrite_existing, error);
        if (!error) std::filesystem::rename(partial, cached, error);
        if (error) std::filesystem::remove(partial, error);
    }

    qx::token::TokenInfo Inspect() {
        qx::token::TokenInfo info;
        EXPECT_EQ(qx::token::InspectImage(ImagePath(), &info), kSwSuccess);
        return info;
    }

    // The files directly below a directory of the MF (fid 3F00 for the MF's own files).
    static std::vector<qx::token::FileSummary> FilesOf(const qx::token::TokenInfo& info, uint16_t directory) {
        std::vector<qx::token::FileSummary> out;
        bool inside = false;
        int depth = 0;
        for (const auto& f : info.files) {
            if (inside && f.depth <= depth) break;
            if (inside && f.depth == depth + 1) out.push_back(f);
            if (!inside && f.fid == directory && f.depth <= 1) {
                inside = true;
                depth = f.depth;
            }
        }
        return out;
    }
    static std::vector<uint16_t> Fids(const std::vector<qx::token::FileSummary>& files) {
        std::vector<uint16_t> out;
        for (const auto& f : files) out.push_back(f.fid);
        return out;
    }

    // The record as the card holds it, read through a fresh connection's view.
    Bytes RecordOf(CSmart_Key& key, int n) {
        Bytes r(128);
        int16_t length = 0;
        EXPECT_EQ(key.Read_ContainerList(r.data(), &length, static_cast<int16_t>(n)), kSwSuccess) << "record " << n;
        r.resize(static_cast<size_t>(length));
        return r;
    }

    size_t Dialogs(const std::string& kind) const {
        size_t n = 0;
        for (const auto& c : ui_->calls) n += c.kind == kind;
        return n;
    }

private:
    // <build>/tests/e2e-issued/<size>-<mtime> of this test program; older programs'
    // templates are removed when a new one is made. Empty when it cannot be made: every
    // test then issues its own card.
    static const std::filesystem::path& TemplateDirectory() {
        static const std::filesystem::path dir = [] {
            struct stat self{};
            if (::stat("/proc/self/exe", &self) != 0) return std::filesystem::path();
            const std::filesystem::path root = std::filesystem::path(QX_BINARY_DIR) / "tests" / "e2e-issued";
            const std::string identity = std::to_string(self.st_size) + "-" + std::to_string(self.st_mtim.tv_sec) +
                                         "." + std::to_string(self.st_mtim.tv_nsec);
            std::error_code error;
            const std::filesystem::path mine = root / identity;
            if (!std::filesystem::is_directory(mine, error)) {
                for (const auto& old : std::filesystem::directory_iterator(root, error))
                    std::filesystem::remove_all(old.path(), error);
                std::filesystem::create_directories(mine, error);
            }
            return std::filesystem::is_directory(mine, error) ? mine : std::filesystem::path();
        }();
        return dir;
    }
};

}  // namespace qx::testing
