// Card issuance at the APDU level: the exact order of a small card's issuance, the key
// entries inside the wraps, how free memory decides the list size and the number of
// containers, and the refusals that must leave the card untouched.
#include <gtest/gtest.h>

#include <qxapp/provisioning.h>

#include <array>
#include <ostream>
#include <string>

#include "issue/issuance_support.h"
#include "pin/scripted_pin_ui.h"

namespace qx::testing {
namespace {

namespace ref = reference;

std::span<const uint8_t> AsBytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

Bytes Record1() {
    Bytes r = Cat({Hex("AD F1 01 06"), AsBytes("QX CSP")});
    r.resize(128, 0xFF);
    return r;
}

Bytes FreeRecord(int n) {
    Bytes r = {0xAD, static_cast<uint8_t>(0xF0 + n), 0x00, 0x00};
    r.resize(128, 0xFF);
    return r;
}

// A card reporting 4096 bytes free before the list is created: everything up to and
// including container 1 and its list record, and nothing else.
TEST_F(IssuanceTest, SmallCardIssuesInOrderThroughTheFirstContainer) {
    ConnectTo('I', std::make_shared<IssuanceCard>(std::vector<int>{4096, 3952}));
    const std::string admin = "8765", user = "1234";
    ASSERT_EQ(IssueCard(key_, AsBytes(admin), AsBytes(user)), kSwSuccess);

    ASSERT_FALSE(reader_->calls().empty());
    EXPECT_EQ(reader_->calls().front().name, "reset");
    const auto commands = reader_->commands();
    ExpectCommands(commands, {
        "0084000008", "0082000008/13",                               // 0-1 transport key
        "80E000000B 3F00000000020038000000",                        // 2 MF
        "0084000008", "84D401001C/33",                               // 3-4 card master key
        "80E0000B08 00F1007800330000",                              // 5 MF key file
        "0084000008", "84D400011C/33",                               // 6-7 internal PIN
        "0084000008", "84D4000124/41",                               // 8-9 administrator PIN
        "0084000008", "84D4000124/41",                               // 10-11 user PIN
        "0084000008", "84D4000124/41",                               // 12-13 key 03
        "BFC800000F",                                                // 14
        "80E000040F 00E28001000000000000003300 0000",               // 15 one-record list
        "BFC800000F",                                                // 16
        "80E000020D ADF10BB8000000000039000000",                    // 17 AD F1
        "0084000008", "84D401001C/33",                               // 18-19 container master key
        "80E0000B08 0001004800330000",                              // 20 container key file
        "0084000008", "84D4000124/41",                               // 21-22 key 03
        "0084000008", "84D4000124/41",                               // 23-24 random key
        "80E000030D 001A0006000000000000330000",                    // 25 key property file
        "80E000030D 000C000C000000000000330000",                    // 26 CSP information file
        "80E000030D 00020802000000000000330000",                    // 27 certificate file
        "80E000100E 0004000000000000000011000000",                  // 28 public key file
        "80E000110A 00050000000011000000",                          // 29 private key file
        "0084000008", "0082008308/13", "00D69A0006 111100000000",    // 30-32 key property
        "00A40000023F00",                                            // 33
        "0084000008", "0082000308/13", "00A400000200E2",             // 34-36
        "00DC010480" + ToHex(Record1()),                             // 37 record 1
    });
    ASSERT_EQ(commands.size(), 38u);

    // Cryptograms: the zero key on the blank card, key 03 of the container, key 03 of the MF.
    const Bytes zero_cryptogram = ref::Cipher(ref::Algo::kTripleDes, kZeroKey16, {}, kCardChallenge, true);
    const Bytes default_cryptogram = ref::Cipher(ref::Algo::kTripleDes, kDefaultKey, {}, kCardChallenge, true);
    EXPECT_EQ(commands[1], Cat({Hex("0082000008"), zero_cryptogram}));
    EXPECT_EQ(commands[31], Cat({Hex("0082008308"), default_cryptogram}));
    EXPECT_EQ(commands[35], Cat({Hex("0082000308"), default_cryptogram}));

    // Without an issuer key the card master key is the default card key.
    const struct {
        size_t index;
        Bytes key;
        Bytes entry;
    } wraps[] = {
        {4, kZeroKey16, Cat({Hex("000000"), kDefaultKey})},
        {7, kDefaultKey, Hex("1F00000011000500 5A5A5A5A5A5AFFFF")},
        {9, kDefaultKey, Cat({Hex("0002020000000522"), PaddedFF(Transformed(admin), 16)})},
        {11, kDefaultKey, Cat({Hex("0001010000000511"), PaddedFF(Transformed(user), 16)})},
        {13, kDefaultKey, Cat({Hex("0003030000000533"), kDefaultKey})},
        {19, kZeroKey16, Cat({Hex("000000"), kDefaultKey})},
        {22, kDefaultKey, Cat({Hex("0003030000000533"), kDefaultKey})},
    };
    for (const auto& w : wraps)
        EXPECT_EQ(ToHex(Unwrap(commands[w.index], kCardChallenge, w.key)), ToHex(WrapBlock(w.entry)))
            << "command " << w.index;

    // The random key: its entry header, then 16 bytes that are neither zero nor sent in clear.
    const Bytes random_block = Unwrap(commands[24], kCardChallenge, kDefaultKey);
    ASSERT_EQ(random_block.size(), 32u);
    EXPECT_EQ(ToHex(Bytes(random_block.begin(), random_block.begin() + 9)), "181A01000000000500");
    EXPECT_EQ(ToHex(Bytes(random_block.begin() + 25, random_block.end())), "80000000000000");
    EXPECT_NE(Bytes(random_block.begin() + 9, random_block.begin() + 25), Bytes(16, 0x00));

    // The user PIN is cached, transformed, with its length.
    EXPECT_EQ(key_.*KeyAccess::m_PinLen, 4);
    EXPECT_EQ(Bytes(key_.*KeyAccess::m_Pin, key_.*KeyAccess::m_Pin + 4), Transformed(user));
    EXPECT_EQ(qx::g_ContainerCount, 1);
}

// An issuer key in the key store becomes the card master key: loaded as the MF's master
// key and used to wrap every entry of the MF key file.
TEST_F(IssuanceTest, IssuerKeyBecomesTheCardMasterKey) {
    const Bytes issuer = Hex("00112233445566778899AABBCCDDEEFF");
    const std::string mask = "qrs/tuv/wxz/abd/";
    Bytes stored(16);
    for (size_t i = 0; i < 16; ++i) stored[i] = issuer[i] ^ static_cast<uint8_t>(mask[i]);
    sysconf_.Write("issuer.key", stored, 0600);

    ConnectTo('I', std::make_shared<IssuanceCard>(std::vector<int>{4096, 3952}));
    ASSERT_EQ(IssueCard(key_, AsBytes("8765"), AsBytes("1234")), kSwSuccess);
    const auto commands = reader_->commands();
    ASSERT_GE(commands.size(), 14u);
    EXPECT_EQ(Unwrap(commands[4], kCardChallenge, kZeroKey16), WrapBlock(Cat({Hex("000000"), issuer})));
    EXPECT_EQ(Unwrap(commands[13], kCardChallenge, issuer),
              WrapBlock(Cat({Hex("0003030000000533"), kDefaultKey})));
    EXPECT_EQ(Bytes(qx::g_CardMasterKey.begin(), qx::g_CardMasterKey.end()), issuer);
}

struct MemoryCase {
    const char* name;
    uint16_t count_before;    // g_ContainerCount when issuance starts
    std::vector<int> free;    // GET INFO answers: free bytes, or -status for a failure
    uint8_t list_records;     // NN of the container list
    int directories;          // AD F1 .. AD F(directories) created
    uint16_t result;
    uint16_t count_after;
};
// Parameters print as their names (test names stay readable and stable).
void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.name; }

class IssuanceByMemoryTest : public IssuanceTest, public ::testing::WithParamInterface<MemoryCase> {};

TEST_P(IssuanceByMemoryTest, FreeMemoryDecidesListAndContainers) {
    const MemoryCase& c = GetParam();
    qx::g_ContainerCount = c.count_before;
    ConnectTo('I', std::make_shared<IssuanceCard>(c.free));
    EXPECT_EQ(IssueCard(key_, AsBytes("8765"), AsBytes("1234")), c.result);

    std::vector<std::string> directories;
    std::vector<int> written;
    int list_creations = 0, generations = 0;
    const auto commands = reader_->commands();
    for (const Bytes& cmd : commands) {
        const std::string hex = ToHex(cmd);
        if (hex.rfind("80E000040F00E2", 0) == 0) {
            ++list_creations;
            EXPECT_EQ(cmd[8], c.list_records);
        }
        if (hex.rfind("80E000020D", 0) == 0) directories.push_back(hex.substr(10, 4));
        if (hex == "80D00405") ++generations;
        if (hex.rfind("00DC", 0) == 0) {
            ASSERT_EQ(cmd.size(), 5u + 128u);
            const int n = cmd[2];
            written.push_back(n);
            EXPECT_EQ(ToHex(Bytes(cmd.begin() + 5, cmd.end())), ToHex(n == 1 ? Record1() : FreeRecord(n)));
        }
    }
    EXPECT_EQ(list_creations, 1);
    std::vector<std::string> want_directories;
    std::vector<int> want_written;
    for (int n = 1; n <= c.directories; ++n) {
        want_directories.push_back(ToHex(Bytes{0xAD, static_cast<uint8_t>(0xF0 + n)}));
        want_written.push_back(n);
    }
    EXPECT_EQ(directories, want_directories);
    // Every container is recorded right after its creation; a refused record ends it all.
    EXPECT_EQ(written, want_written);
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(ToHex(commands.back()).substr(0, 4), "00DC");
    // On-card RSA: every container but the first gets a key pair at issuance.
    EXPECT_EQ(generations, c.directories - 1);
    EXPECT_EQ(qx::g_ContainerCount, c.count_after);
    EXPECT_EQ(Status(), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, IssuanceByMemoryTest,
    ::testing::Values(
        MemoryCase{"At4096OneRecordOneContainer", 10, {4096, 3952}, 0x01, 1, kSwSuccess, 1},
        MemoryCase{"Above4096TenRecords", 10, {4097, 3953}, 0x0A, 1, kSwSuccess, 10},
        // R runs 26 952, 23 904, ..., 2 568: AD F1 to AD F9.
        MemoryCase{"ThirtyThousandNineContainers", 10, {31440, 30000}, 0x0A, 9, kSwSuccess, 10},
        // A large card after a small one: the one-record list refuses record 2, after AD F2.
        MemoryCase{"LargeCardAfterSmallCard", 1, {31440, 30000}, 0x01, 2, kSwRecordNotFound, 1},
        // More room than records: container 11 (AD FB) is made, its record refused.
        MemoryCase{"MoreRoomThanRecords", 10, {65000, 64000}, 0x0A, 11, kSwRecordNotFound, 10},
        // Less than one container left over is not a wrap-around to a huge amount.
        MemoryCase{"LessThanOneContainerAfterTheFirst", 10, {5000, 2000}, 0x0A, 1, kSwSuccess, 10},
        // No free-memory figure at all: the list keeps its size, only container 1 is made.
        MemoryCase{"GetInfoFails", 10, {-0x6F00}, 0x0A, 1, kSwSuccess, 10}),
    [](const auto& info) { return info.param.name; });

// PINs that do not fit an entry (16 bytes) or are empty never reach the card, whichever
// door they come through.
TEST_F(IssuanceTest, UnfitPinsAreRefusedBeforeTheCardIsTouched) {
    ConnectTo('I', std::make_shared<IssuanceCard>(std::vector<int>{4096, 3952}));
    const std::string p4 = "1234", p16(16, '5'), p17(17, '5'), empty;
    const std::pair<std::string, std::string> pairs[] = {{p17, p4}, {p4, p17}, {empty, p4}, {p4, empty}};
    for (const auto& [admin, user] : pairs) {
        EXPECT_EQ(IssueCard(key_, AsBytes(admin), AsBytes(user)), kStRefused) << admin.size() << "/" << user.size();
        EXPECT_EQ(Status(), kStRefused);
    }
    const Bytes blobs[] = {
        Cat({Hex("11"), Bytes(17, '5'), Hex("04 31 32 33 34")}),
        Cat({Hex("04 31 32 33 34 11"), Bytes(17, '5')}),
        Hex("00 04 31 32 33 34"),
        Hex("04 31 32 33 34 00"),
    };
    for (const Bytes& blob : blobs)
        EXPECT_EQ((key_.*KeyAccess::CreateCard_Defaul)(blob.data(), 0), kStRefused) << ToHex(blob);
    EXPECT_EQ((key_.*KeyAccess::CreateCard_Defaul)(nullptr, 0), kStRefused);
    EXPECT_TRUE(reader_->calls().empty());

    // Sixteen bytes is the most that fits, and fits exactly.
    ASSERT_EQ(IssueCard(key_, AsBytes(p16), AsBytes(p16)), kSwSuccess);
    const auto commands = reader_->commands();
    ASSERT_GE(commands.size(), 12u);
    EXPECT_EQ(Unwrap(commands[11], kCardChallenge, kDefaultKey),
              WrapBlock(Cat({Hex("0001010000000511"), Transformed(p16)})));
    EXPECT_EQ(key_.*KeyAccess::m_PinLen, 16);
}

class CreateCardTest : public IssuanceTest {
protected:
    void SetUp() override {
        IssuanceTest::SetUp();
        ui_ = std::make_shared<ScriptedPinUi>();
        BindPinUi(ui_);
        ConnectTo('I', std::make_shared<IssuanceCard>(std::vector<int>{30000}));
    }
    void TearDown() override {
        BindPinUi(nullptr);
        IssuanceTest::TearDown();
    }
    std::shared_ptr<ScriptedPinUi> ui_;
};

// The dialog only collects the PINs: a confirmed dialog ends with 9001 and the card
// untouched, a cancelled one with 0.
TEST_F(CreateCardTest, ConfirmedDialogLeavesTheCardUntouched) {
    ui_->ThenPins("88888888", "1234");
    EXPECT_EQ(key_.Create_Card(0), kStCardInfoOnly);
    EXPECT_EQ(Status(), kStCardInfoOnly);
    ASSERT_EQ(ui_->calls.size(), 1u);
    EXPECT_EQ(ui_->calls[0].kind, "two_pins");
    EXPECT_TRUE(reader_->calls().empty());
    EXPECT_EQ(key_.*KeyAccess::m_PinLen, 0);
}

TEST_F(CreateCardTest, CancelledDialogReturnsZero) {
    ui_->ThenResult(0);
    EXPECT_EQ(key_.Create_Card(1), kStRefused);
    EXPECT_EQ(Status(), kStRefused);
    EXPECT_TRUE(reader_->calls().empty());
}

}  // namespace
}  // namespace qx::testing
