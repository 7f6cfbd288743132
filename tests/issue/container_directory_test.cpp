// Building a key container directory at the APDU level: the new-directory form of
// issuance, the re-use form that empties a directory first, on-card and host RSA, and
// which container gets a key pair from the card.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "issue/issuance_support.h"

namespace qx::testing {
namespace {

// The commands common to every build after the directory step, up to the key files.
const std::vector<std::string> kMasterAndKey03 = {
    "0084000008", "84D401001C/33",          // container master key
    "80E0000B08 0001004800330000",          // container key file
    "0084000008", "84D4000124/41",          // key 03
};
const std::vector<std::string> kRandomKey = {"0084000008", "84D4000124/41"};
const std::vector<std::string> kDataFiles = {
    "80E000030D 001A0006000000000000330000",
    "80E000030D 000C000C000000000000330000",
    "80E000030D 00020802000000000000330000",
};
const std::vector<std::string> kCardKeyFiles = {
    "80E000100E 0004000000000000000011000000",
    "80E000110A 00050000000011000000",
};
const std::vector<std::string> kHostKeyFiles = {
    "80E000030D 000400B0000000000000000000",
    "80E000030D 00050200000100000000000000",
};
const std::vector<std::string> kGenerate = {"80D00405"};
std::vector<std::string> Property(const std::string& digits) {
    return {"0084000008", "0082008308/13", "00D69A0006" + digits};
}

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct DirectoryCase {
    const char* name;
    char card_type;                     // 'I' on-card RSA, 'G' host RSA
    std::optional<std::string> id;      // identifier passed, or none
    uint16_t size;
    std::string current_df;             // directory the key last selected (no identifier)
    std::vector<std::string> expected;
};
// Parameters print as their names (test names stay readable and stable).
void PrintTo(const DirectoryCase& c, std::ostream* os) { *os << c.name; }

class ContainerDirectoryTest : public IssuanceTest, public ::testing::WithParamInterface<DirectoryCase> {};

TEST_P(ContainerDirectoryTest, SendsTheContainersContentInOrder) {
    const DirectoryCase& c = GetParam();
    ConnectTo(c.card_type, std::make_shared<IssuanceCard>(std::vector<int>{30000}));
    if (!c.current_df.empty()) {
        const Bytes df = Hex(c.current_df);
        (key_.*KeyAccess::m_CurrentDf)[0] = df[0];
        (key_.*KeyAccess::m_CurrentDf)[1] = df[1];
    }
    const Bytes id = c.id ? Hex(*c.id) : Bytes{};
    EXPECT_EQ((key_.*KeyAccess::CreateADF_keycontainer)(c.id ? id.data() : nullptr, c.size), kSwSuccess);
    const auto commands = reader_->commands();
    ExpectCommands(commands, c.expected);

    // Every key write of a container: master key under 16 zero bytes, the others under the
    // container's master key, the default card key.
    for (const Bytes& cmd : commands) {
        const std::string hex = ToHex(cmd);
        if (hex.rfind("84D401001C", 0) == 0) {
            EXPECT_EQ(Unwrap(cmd, kCardChallenge, kZeroKey16), WrapBlock(Cat({Hex("000000"), kDefaultKey})));
        }
        if (hex.rfind("84D4000124", 0) == 0) {
            const Bytes block = Unwrap(cmd, kCardChallenge, kDefaultKey);
            ASSERT_EQ(block.size(), 32u);
            EXPECT_TRUE(block[1] == 0x00 || block[1] == 0x1A) << ToHex(block);
            if (block[1] == 0x00) {
                EXPECT_EQ(block, WrapBlock(Cat({Hex("0003030000000533"), kDefaultKey})));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Builds, ContainerDirectoryTest,
    ::testing::Values(
        // Container 1 on an on-card RSA card: no key pair, property 11 11 00 00 00 00.
        DirectoryCase{"OnCardFirstContainer", 'I', "ADF1", 3000, "",
                      Join({{"80E000020D ADF10BB8000000000039000000"}, kMasterAndKey03, kRandomKey, kDataFiles,
                            kCardKeyFiles, Property("111100000000")})},
        // Any other container: the card generates a pair into 0004 / 0005.
        DirectoryCase{"OnCardSecondContainer", 'I', "ADF2", 3000, "",
                      Join({{"80E000020D ADF20BB8000000000039000000"}, kMasterAndKey03, kRandomKey, kDataFiles,
                            kCardKeyFiles, kGenerate, Property("111100000011")})},
        // Host RSA: no random key, plain key files, no key pair.
        DirectoryCase{"HostRsa", 'G', "ADF2", 3000, "",
                      Join({{"80E000020D ADF20BB8000000000039000000"}, kMasterAndKey03, kDataFiles, kHostKeyFiles,
                            Property("111100000000")})},
        // Another size goes into the creation bytes.
        DirectoryCase{"OtherSize", 'G', "ADF3", 0x1234, "",
                      Join({{"80E000020D ADF31234000000000039000000"}, kMasterAndKey03, kDataFiles, kHostKeyFiles,
                            Property("111100000000")})},
        // Size 0: select, authenticate with the container master key, clear, then the same.
        DirectoryCase{"ReusedWithIdentifier", 'I', "ADF3", 0, "",
                      Join({{"00A4000002ADF3", "0084000008", "0082008008/13", "BFCE0000"}, kMasterAndKey03, kRandomKey,
                            kDataFiles, kCardKeyFiles, kGenerate, Property("111100000011")})},
        DirectoryCase{"ReusedFirstWithIdentifier", 'I', "ADF1", 0, "ADF4",
                      Join({{"00A4000002ADF1", "0084000008", "0082008008/13", "BFCE0000"}, kMasterAndKey03, kRandomKey,
                            kDataFiles, kCardKeyFiles, Property("111100000000")})},
        DirectoryCase{"ReusedHostRsa", 'G', "ADF3", 0, "",
                      Join({{"00A4000002ADF3", "0084000008", "0082008008/13", "BFCE0000"}, kMasterAndKey03, kDataFiles,
                            kHostKeyFiles, Property("111100000000")})},
        // Without an identifier the current directory is rebuilt; the directory the key
        // last selected tells container 1 from the others.
        DirectoryCase{"CurrentIsContainer4", 'I', std::nullopt, 0, "ADF4",
                      Join({{"0084000008", "0082008008/13", "BFCE0000"}, kMasterAndKey03, kRandomKey, kDataFiles,
                            kCardKeyFiles, kGenerate, Property("111100000011")})},
        DirectoryCase{"CurrentIsContainer1", 'I', std::nullopt, 0, "ADF1",
                      Join({{"0084000008", "0082008008/13", "BFCE0000"}, kMasterAndKey03, kRandomKey, kDataFiles,
                            kCardKeyFiles, Property("111100000000")})},
        DirectoryCase{"CurrentUnknown", 'I', std::nullopt, 0, "",
                      Join({{"0084000008", "0082008008/13", "BFCE0000"}, kMasterAndKey03, kRandomKey, kDataFiles,
                            kCardKeyFiles, Property("111100000000")})}),
    [](const auto& info) { return info.param.name; });

// The directory the card last confirmed, not the one asked for, is what a rebuild without
// an identifier goes by: a SELECT the card refused leaves the previous container current.
TEST_F(IssuanceTest, RebuildWithoutIdentifierFollowsTheLastSuccessfulSelection) {
    auto card = std::make_shared<IssuanceCard>(std::vector<int>{30000});
    card->Refuse("00A4000002ADF5", kSwFileNotFound);
    ConnectTo('I', card);
    const Bytes f1 = Hex("ADF1"), f5 = Hex("ADF5");
    ASSERT_EQ(key_.Select_File(f1.data()), kSwSuccess);
    ASSERT_EQ(key_.Select_File(f5.data()), kSwFileNotFound);
    reader_->ClearCalls();
    EXPECT_EQ((key_.*KeyAccess::CreateADF_keycontainer)(nullptr, 0), kSwSuccess);
    for (const auto& hex : reader_->command_hex()) EXPECT_NE(hex, "80D00405");
}

// A re-used directory may keep its master key: the card's refusal of a second one does
// not stop the rebuild.
TEST_F(IssuanceTest, RefusedMasterKeyDoesNotStopARebuild) {
    auto card = std::make_shared<IssuanceCard>(std::vector<int>{30000});
    card->Refuse("84D40100", kSwConditionsNotSatisfied);
    ConnectTo('I', card);
    const Bytes id = Hex("ADF2");
    EXPECT_EQ((key_.*KeyAccess::CreateADF_keycontainer)(id.data(), 0), kSwSuccess);
    const auto hex = reader_->command_hex();
    ASSERT_FALSE(hex.empty());
    EXPECT_EQ(hex.back(), "00D69A0006111100000011");
}

struct FailureCase {
    const char* name;
    std::string refused;   // command prefix the card refuses
    uint16_t sw;
    std::string last;      // prefix of the last command sent
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ContainerDirectoryFailureTest : public IssuanceTest, public ::testing::WithParamInterface<FailureCase> {};

// Any other refused step ends the build with the card's status; nothing after it is sent.
TEST_P(ContainerDirectoryFailureTest, EndsAtTheRefusedStep) {
    const FailureCase& c = GetParam();
    auto card = std::make_shared<IssuanceCard>(std::vector<int>{30000});
    card->Refuse(c.refused, c.sw);
    ConnectTo('I', card);
    const Bytes id = Hex("ADF2");
    EXPECT_EQ((key_.*KeyAccess::CreateADF_keycontainer)(id.data(), 3000), c.sw);
    EXPECT_EQ(Status(), c.sw);
    const auto hex = reader_->command_hex();
    ASSERT_FALSE(hex.empty());
    EXPECT_EQ(hex.back().substr(0, c.last.size()), c.last);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ContainerDirectoryFailureTest,
    ::testing::Values(FailureCase{"NoRoomForTheDirectory", "80E00002", kSwNotEnoughMemory, "80E00002"},
                      FailureCase{"KeyFile", "80E0000B", kSwSecurityNotSatisfied, "80E0000B"},
                      FailureCase{"Key03", "84D40001", 0x6988, "84D4000124"},
                      FailureCase{"PrivateKeyFile", "80E00011", kSwNotEnoughMemory, "80E00011"},
                      FailureCase{"KeyGeneration", "80D0", kSwSecurityNotSatisfied, "80D00405"},
                      FailureCase{"PropertyAuthentication", "00820083", 0x6300, "00820083"},
                      FailureCase{"PropertyWrite", "00D69A", kSwSecurityNotSatisfied, "00D69A"}),
    [](const auto& info) { return info.param.name; });

TEST_F(IssuanceTest, NewDirectoryWithoutIdentifierIsRefused) {
    ConnectTo('I', std::make_shared<IssuanceCard>(std::vector<int>{30000}));
    EXPECT_EQ((key_.*KeyAccess::CreateADF_keycontainer)(nullptr, 3000), kStRefused);
    EXPECT_TRUE(reader_->commands().empty());
}

}  // namespace
}  // namespace qx::testing
