// The reader back end over token images, and the library connecting through it.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

#include <qxapp/smart_key.h>

#include "card_fixture.h"
#include "platform/reader/virtual_reader.h"
#include "temp_dir.h"

namespace qx::token::testing {
namespace {

// Sets (or, with nullopt, unsets) an environment variable for the scope.
class ScopedEnv {
public:
    // Saves the old value first so that the destructor can restore or unset it; nested scopes are
    // undone in reverse order.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    // The name is kept as a pointer, so it must outlive the object; the tests pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

class VirtualReaderTest : public ::testing::Test {
protected:
    // Each test starts from a fresh image for port 3 in its own directory.
    void SetUp() override { ASSERT_EQ(CreateImage(ImagePath(3, dir_.path()), DefaultProfile()), 0x9000); }
    // Clears the binding that LibraryConnectsToTheToken sets, so it does not outlast the fixture's
    // reader.
    void TearDown() override { BindReaderLibrary(nullptr); }
    uint32_t OpenPort3() {
        uint32_t handle = 0;
        // EXPECT rather than ASSERT, so that a failure still returns the handle (0) to the caller.
        EXPECT_EQ(reader_->IfdOpenPort(3, 9600, 0, &handle), 0x9000);
        EXPECT_NE(handle, 0u);
        return handle;
    }

    TempDir dir_;
    // Declared after dir_, so the directory already exists when the reader is created; members
    // initialise in declaration order.
    std::shared_ptr<ReaderLibrary> reader_ = CreateVirtualReader(dir_.path());
};

// 0: another process could not open port 3 (its image is held here).
bool OtherProcessIsRefused(const std::filesystem::path& dir) {
    const pid_t child = fork();
    // The child opens port 3 through its own reader and exits 0 only on kRdInUse; _exit keeps it
    // from running the inherited exit handlers and static destructors.
    if (child == 0) {
        uint32_t other = 0;
        _exit(CreateVirtualReader(dir)->IfdOpenPort(3, 9600, 0, &other) == kRdInUse ? 0 : 1);
    }
    int status = 0;
    // A failed fork, a failed wait or an abnormal end of the child all count as not refused.
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(VirtualReaderTest, PortsAreTokenImagesOpenedByOneHolder) {
    uint32_t handle = 0;
    // Port 2 has no image: the open fails and leaves no lock file behind.
    EXPECT_EQ(reader_->IfdOpenPort(2, 9600, 0, &handle), kRdNoReader);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "port-2.qxt.lock"));
    const uint32_t h = OpenPort3();
    EXPECT_TRUE(OtherProcessIsRefused(dir_.path())) << "another process opened port 3";
    EXPECT_EQ(reader_->IfdSetTimeOut(h, 1, 2), 0x9000);
    EXPECT_EQ(reader_->IfdClosePort(h), 0x9000);
    // Once a handle is closed, both closing it again and using it fail with kRdInvalidHandle.
    EXPECT_EQ(reader_->IfdClosePort(h), kRdInvalidHandle);
    EXPECT_EQ(reader_->IfdSetTimeOut(h, 1, 2), kRdInvalidHandle);
    // Closing released the port, so it opens again.
    reader_->IfdClosePort(OpenPort3());

    std::ofstream(ImagePath(4, dir_.path())) << "not a token image";
    // A file that is not a token image is reported corrupt instead of being opened.
    EXPECT_EQ(reader_->IfdOpenPort(4, 9600, 0, &handle), kRdImageCorrupt);
}

// One process may open an image it already holds (a copied session keeps the handle, a
// second Connect_Port leaves the first port open): the ports share the card, and the
// lock against other processes stays until the last of them closes.
TEST_F(VirtualReaderTest, PortsOfOneProcessShareTheImage) {
    const uint32_t first = OpenPort3();
    uint32_t second = 0, third = 0;
    ASSERT_EQ(reader_->IfdOpenPort(3, 9600, 0, &second), 0x9000);
    auto other_reader = CreateVirtualReader(dir_.path());
    // A second reader object in the same process may also open the held image.
    ASSERT_EQ(other_reader->IfdOpenPort(3, 9600, 0, &third), 0x9000);
    EXPECT_NE(first, second);

    const Bytes info = FromHex("BFC800000F");
    std::array<uint8_t, 64> buffer{};
    int16_t length = 64;
    ASSERT_EQ(reader_->IfdOpenCard(first, 1), 0x9000);
    // Power applied through `first` serves a transmit on `second`, since both ports share one
    // card.
    EXPECT_EQ(reader_->IfdTransmit(second, info.data(), 5, buffer.data(), &length, 1), 0x9000);  // one card
    EXPECT_EQ(reader_->IfdClosePort(first), 0x9000);
    // The lock holds while `second` and `third` are still open.
    EXPECT_TRUE(OtherProcessIsRefused(dir_.path()));
    length = 64;
    EXPECT_EQ(reader_->IfdTransmit(second, info.data(), 5, buffer.data(), &length, 1), 0x9000);
    EXPECT_EQ(reader_->IfdClosePort(second), 0x9000);
    EXPECT_TRUE(OtherProcessIsRefused(dir_.path()));
    other_reader.reset();  // a reader that goes closes its ports
    std::unique_ptr<VirtualToken> token;
    ASSERT_EQ(VirtualToken::Open(ImagePath(3, dir_.path()), &token), 0x9000);
    // Opening the image shows that the last close released the lock, and that the two transmits
    // were counted.
    EXPECT_GE(token->apdu_count(), 2u);  // the count of the shared card was stored
}

TEST_F(VirtualReaderTest, TransmitRespectsTheResponseCapacity) {
    const uint32_t h = OpenPort3();
    const Bytes info = FromHex("BFC800000F");
    std::array<uint8_t, 64> buffer;
    buffer.fill(0xCC);
    int16_t length = 64;
    // No reset or open of the card yet, so there is no powered card.
    EXPECT_EQ(reader_->IfdTransmit(h, info.data(), 5, buffer.data(), &length, 1), kRdNoCard);  // not powered

    int16_t atr_length = 10;
    ASSERT_EQ(reader_->IfdResetCard(h, buffer.data(), &atr_length, 1), 0x9000);
    ASSERT_GT(atr_length, 1);
    ASSERT_LE(atr_length, 33);
    EXPECT_EQ(buffer[0], 0x3B);
    // The byte right after the reported ATR must stay untouched.
    EXPECT_EQ(buffer[static_cast<size_t>(atr_length)], 0xCC);

    buffer.fill(0xCC);
    length = 15;
    // A capacity of exactly 15 bytes fits the 15-byte answer, and nothing is written past it.
    EXPECT_EQ(reader_->IfdTransmit(h, info.data(), 5, buffer.data(), &length, 1), 0x9000);
    EXPECT_EQ(length, 15);
    EXPECT_EQ(buffer[3], 'I');
    EXPECT_EQ(buffer[15], 0xCC);

    buffer.fill(0xCC);
    length = 4;
    // With too little room nothing is copied and the reported length drops to 0.
    EXPECT_EQ(reader_->IfdTransmit(h, info.data(), 5, buffer.data(), &length, 1), kRdAnswerTooLarge);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(buffer[0], 0xCC);

    length = 64;
    EXPECT_EQ(reader_->IfdTransmit(h + 1, info.data(), 5, buffer.data(), &length, 1), kRdInvalidHandle);
    // A command shorter than five bytes, a null command or a null length pointer is a transmission
    // error.
    EXPECT_EQ(reader_->IfdTransmit(h, info.data(), 3, buffer.data(), &length, 1), kRdTransmission);
    EXPECT_EQ(reader_->IfdTransmit(h, nullptr, 5, buffer.data(), &length, 1), kRdTransmission);
    EXPECT_EQ(reader_->IfdTransmit(h, info.data(), 5, buffer.data(), nullptr, 1), kRdTransmission);
    const Bytes select = FromHex("00A40000023F00");
    length = 0;  // no room needed for an answer without data
    // A null buffer with capacity 0 is accepted for an answer without data; the card's status
    // comes back as the return value.
    EXPECT_EQ(reader_->IfdTransmit(h, select.data(), 7, nullptr, &length, 1), 0x6A82);
    // Closing the card removes power, and opening it powers it again.
    EXPECT_EQ(reader_->IfdCloseCard(h, 1), 0x9000);
    EXPECT_EQ(reader_->IfdTransmit(h, info.data(), 5, buffer.data(), &length, 1), kRdNoCard);
    EXPECT_EQ(reader_->IfdOpenCard(h, 1), 0x9000);
    length = 64;
    EXPECT_EQ(reader_->IfdTransmit(h, info.data(), 5, buffer.data(), &length, 1), 0x9000);
}

TEST_F(VirtualReaderTest, TokenDirectoryComesFromTheEnvironment) {
    {
        ScopedEnv dir("QXAPP_TOKEN_DIR", "/srv/tokens");
        ScopedEnv xdg("XDG_DATA_HOME", "/xdg");
        // QXAPP_TOKEN_DIR wins when set and not empty; empty falls back to XDG_DATA_HOME, and
        // without both HOME/.local/share is used.
        EXPECT_EQ(TokenDirectory(), "/srv/tokens");
    }
    {
        ScopedEnv dir("QXAPP_TOKEN_DIR", "");
        ScopedEnv xdg("XDG_DATA_HOME", "/xdg");
        EXPECT_EQ(TokenDirectory(), "/xdg/qxapp/tokens");
    }
    {
        ScopedEnv dir("QXAPP_TOKEN_DIR", std::nullopt);
        ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
        ScopedEnv home("HOME", "/home/someone");
        EXPECT_EQ(TokenDirectory(), "/home/someone/.local/share/qxapp/tokens");
    }
    EXPECT_EQ(ImagePath(21, "/t"), "/t/port-21.qxt");

    ScopedEnv dir("QXAPP_TOKEN_DIR", dir_.path().string());
    // Without an argument the reader takes its directory from the environment set just above.
    std::shared_ptr<ReaderLibrary> from_env = CreateVirtualReader();
    uint32_t handle = 0;
    EXPECT_EQ(from_env->IfdOpenPort(3, 9600, 0, &handle), 0x9000);
    EXPECT_EQ(from_env->IfdClosePort(handle), 0x9000);
}

// The library's connection scan finds the token on port 23 and reads its card
// information; the APDUs it sends are counted in the image.
TEST_F(VirtualReaderTest, LibraryConnectsToTheToken) {
    // The image moves to port 23, so the scan from port 21 has to get past ports without an image.
    std::filesystem::rename(ImagePath(3, dir_.path()), ImagePath(23, dir_.path()));
    BindReaderLibrary(reader_);
    {
        CSmart_Key key;
        ASSERT_NE(key.Connect_Port(21), 0u);
        uint8_t info[32] = {};
        int16_t length = 0;
        EXPECT_EQ(key.Get_Info(info, &length), 0x9000);
        EXPECT_EQ(length, 15);
        EXPECT_EQ(info[3], 'I');
        // Bytes 13 and 14 of the card information hold the default pool size, as FreeMemory reads
        // them.
        EXPECT_EQ(info[13] << 8 | info[14], kDefaultPoolSize);
        EXPECT_EQ(key.DisConnect(), 0x9000);
    }
    TokenInfo token;
    ASSERT_EQ(InspectImage(ImagePath(23, dir_.path()), &token), 0x9000);
    // Exactly two: the scan adds no other counted APDU.
    EXPECT_EQ(token.apdu_count, 2u);  // the GET INFO of the connection and ours
}

}  // namespace
}  // namespace qx::token::testing
