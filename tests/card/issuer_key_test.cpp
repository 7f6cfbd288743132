/*
 * Checks how the issuer key is read from issuer.key in a per-test system directory. The file's
 * bytes are XORed with kMask. The file is accepted only if it is a regular, owner-only file that
 * is not too large. A missing file yields kStRefused, while a file that exists but is refused
 * yields kStIssuerKeyRefused. Select_AuthKey builds on this: type 00 takes the issuer key, and
 * other known types take a fixed key. A final test covers how QXAPP_SYSCONFDIR and its default
 * decide the system directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "card/auth_keys.h"
#include "card/system_dir_fixture.h"
#include "platform/config/system_directory.h"
#include "support/scripted_reader.h"

namespace qx::testing {
namespace {

const Bytes kIssuerKey = Hex("00112233445566778899AABBCCDDEEFF");
const Bytes kMask = {'q', 'r', 's', '/', 't', 'u', 'v', '/', 'w', 'x', 'z', '/', 'a', 'b', 'd', '/'};

// XOR undoes itself, so this both masks and unmasks. Only the first 16 bytes are changed; longer
// input keeps its tail as it is.
Bytes Masked(ByteView key) {
    Bytes out(key.begin(), key.end());
    for (size_t i = 0; i < out.size() && i < kMask.size(); ++i) out[i] ^= kMask[i];
    return out;
}

class IssuerKeyTest : public ::testing::Test {
protected:
    // Reads into a buffer pre-filled with 0xEE; returns the status.
    uint16_t Read() {
        key_.fill(0xEE);
        // -1 cannot be a real length, so Untouched can tell whether the library wrote it.
        length_ = -1;
        return Read_IssuerKey(key_.data(), &length_);
    }
    bool Untouched() const {
        for (uint8_t b : key_)
            if (b != 0xEE) return false;
        return length_ == -1;
    }
    Bytes Key() const { return Bytes(key_.begin(), key_.end()); }

    TempSystemDir dir_;
    std::array<uint8_t, 16> key_{};
    int16_t length_ = -1;
};

TEST_F(IssuerKeyTest, OwnerOnlyFileIsReadAndUnmasked) {
    // Both 0600 and 0400 are accepted: only the owner may have any access.
    dir_.Write("issuer.key", Masked(kIssuerKey), 0600);
    EXPECT_EQ(Read(), kSwSuccess);
    EXPECT_EQ(Key(), kIssuerKey);
    EXPECT_EQ(length_, 16);
    dir_.Write("issuer.key", Masked(kIssuerKey), 0400);
    EXPECT_EQ(Read(), kSwSuccess);
    EXPECT_EQ(Key(), kIssuerKey);
}

TEST_F(IssuerKeyTest, TwentyByteValueUsesItsFirstSixteenBytes) {
    Bytes value = Masked(kIssuerKey);
    // The four extra bytes are not masked. Only the first 16 bytes reach the 16-byte buffer, but
    // length_ reports the whole 20.
    for (uint8_t b : Hex("01020304")) value.push_back(b);
    dir_.Write("issuer.key", value);
    EXPECT_EQ(Read(), kSwSuccess);
    EXPECT_EQ(Key(), kIssuerKey);
    EXPECT_EQ(length_, 20);
}

TEST_F(IssuerKeyTest, ShorterValueFillsOnlyItsOwnLength) {
    dir_.Write("issuer.key", Masked(Hex("0011223344")));
    EXPECT_EQ(Read(), kSwSuccess);
    EXPECT_EQ(length_, 5);
    Bytes expected = Hex("0011223344");
    // Only five bytes are written; the other eleven keep the 0xEE fill.
    expected.resize(16, 0xEE);
    EXPECT_EQ(Key(), expected);
}

// Like an ssh private key: any group or other permission makes the file refused, which is
// not the same as missing: the operations that need the key fail instead of silently
// using another one.
class LooseIssuerKeyFile : public IssuerKeyTest, public ::testing::WithParamInterface<mode_t> {};

TEST_P(LooseIssuerKeyFile, IsRefused) {
    dir_.Write("issuer.key", Masked(kIssuerKey), GetParam());
    EXPECT_EQ(Read(), kStIssuerKeyRefused);
    EXPECT_TRUE(Untouched());
}

// Each of the first five modes adds a single group or other bit to 0600. 0644 and 0666 are common
// loose settings.
INSTANTIATE_TEST_SUITE_P(Modes, LooseIssuerKeyFile,
                         ::testing::Values(0640, 0604, 0620, 0602, 0610, 0644, 0666));

TEST_F(IssuerKeyTest, MissingFileLeavesTheBufferAlone) {
    // A missing file returns kStRefused, not kStIssuerKeyRefused, and writes neither the key nor
    // the length.
    EXPECT_EQ(Read(), kStRefused);
    EXPECT_TRUE(Untouched());
}

TEST_F(IssuerKeyTest, SymlinkDirectoryAndFifoAreRefused) {
    dir_.Write("real.key", Masked(kIssuerKey), 0600);
    // The link points at a valid 0600 file, yet it is refused.
    std::filesystem::create_symlink(dir_.File("real.key"), dir_.File("issuer.key"));
    EXPECT_EQ(Read(), kStIssuerKeyRefused);
    EXPECT_TRUE(Untouched());

    std::filesystem::remove(dir_.File("issuer.key"));
    std::filesystem::create_directory(dir_.File("issuer.key"));
    ::chmod(dir_.File("issuer.key").c_str(), 0700);
    EXPECT_EQ(Read(), kStIssuerKeyRefused);
    EXPECT_TRUE(Untouched());

    std::filesystem::remove(dir_.File("issuer.key"));
    ASSERT_EQ(::mkfifo(dir_.File("issuer.key").c_str(), 0600), 0);
    EXPECT_EQ(Read(), kStIssuerKeyRefused);  // and does not wait for a writer
    EXPECT_TRUE(Untouched());
}

TEST_F(IssuerKeyTest, OversizedValueIsRefused) {
    // The file has the default owner-only mode, so only its size can cause the refusal.
    dir_.Write("issuer.key", Bytes(4096, 0x41));
    EXPECT_EQ(Read(), kStIssuerKeyRefused);
    EXPECT_TRUE(Untouched());
}

TEST_F(IssuerKeyTest, SelectAuthKeyChoosesByType) {
    dir_.Write("issuer.key", Masked(kIssuerKey));
    const Bytes default_key = Hex("0e9332353a332d5b04267a4507175163");
    // Every one of these types yields the same fixed 16 bytes, whatever issuer.key holds.
    for (uint8_t type : {0x01, 0x03, 0x80, 0x81, 0x83}) {
        key_.fill(0xEE);
        int16_t length = 0;
        EXPECT_EQ(Select_AuthKey(type, key_.data(), &length), kSwSuccess);
        EXPECT_EQ(Key(), default_key) << int{type};
        EXPECT_EQ(length, 16);
    }
    key_.fill(0xEE);
    int16_t length = 0;
    EXPECT_EQ(Select_AuthKey(0x00, key_.data(), &length), kSwSuccess);
    EXPECT_EQ(Key(), kIssuerKey);
    EXPECT_EQ(length, 16);

    // Without an issuer key, type 00 keeps what the buffer held.
    std::filesystem::remove(dir_.File("issuer.key"));
    key_.fill(0xEE);
    // Type 00 still succeeds and sets the length to 16, although the key bytes are left as the
    // caller had them.
    EXPECT_EQ(Select_AuthKey(0x00, key_.data(), &length), kSwSuccess);
    EXPECT_EQ(Key(), Bytes(16, 0xEE));
    EXPECT_EQ(length, 16);

    // A type without a key: buffer unchanged, no usable length.
    EXPECT_EQ(Select_AuthKey(0x84, key_.data(), &length), kStRefused);
    EXPECT_EQ(Key(), Bytes(16, 0xEE));
    EXPECT_EQ(length, 0);

    // A refused issuer key file is not a missing one.
    dir_.Write("issuer.key", Masked(kIssuerKey), 0644);
    // The length is preset to 16 so the next check shows that a refusal resets it to 0.
    length = 16;
    EXPECT_EQ(Select_AuthKey(0x00, key_.data(), &length), kStIssuerKeyRefused);
    EXPECT_EQ(Key(), Bytes(16, 0xEE));
    EXPECT_EQ(length, 0);
}

TEST(SystemDirectory, EnvironmentOverridesTheDefault) {
    {
        TempSystemDir dir;
        // While dir exists, the variable points at it, and SystemFilePath joins the name with "/".
        // ReadSystemFile gives nullopt when the file is larger than the limit (2 bytes against 1)
        // or missing.
        EXPECT_EQ(config::SystemDirectory(), dir.path());
        EXPECT_EQ(config::SystemFilePath("QXAPP.INI"), dir.path() + "/QXAPP.INI");
        dir.Write("QXAPP.INI", Hex("41 42"), 0644);  // not a secret: any permissions will do
        EXPECT_EQ(config::ReadSystemFile("QXAPP.INI", 16), Hex("41 42"));
        EXPECT_EQ(config::ReadSystemFile("QXAPP.INI", 1), std::nullopt);
        EXPECT_EQ(config::ReadSystemFile("missing", 16), std::nullopt);
    }
    const char* saved = std::getenv("QXAPP_SYSCONFDIR");
    const std::string restore = saved ? saved : "";
    ::setenv("QXAPP_SYSCONFDIR", "", 1);
    EXPECT_EQ(config::SystemDirectory(), "/etc/qxapp");
    if (saved) ::setenv("QXAPP_SYSCONFDIR", restore.c_str(), 1);
    else ::unsetenv("QXAPP_SYSCONFDIR");
}

}  // namespace
}  // namespace qx::testing
