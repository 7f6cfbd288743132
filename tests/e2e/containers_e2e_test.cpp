// Issuance and the container life cycle on the virtual token, for a card that does RSA
// itself ('I') and one that leaves it to the host ('G'): what issuance leaves on the
// card, selecting, creating, revoking, re-creating and activating containers, and the
// single-container switch.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "e2e/issued_token.h"
#include "session/capability_flags.h"
#include "store/container_list.h"

namespace qx::testing {
namespace {

using qx::token::FileSummary;

// Runs every test on both card types, 'I' and 'G'. Each test starts from its own copy of an issued
// image, already connected through key_, so changes made by one test never reach another.
class ContainersE2eTest : public IssuedTokenTest, public ::testing::WithParamInterface<char> {
protected:
    void SetUp() override {
        IssuedTokenTest::SetUp();
        // The base setup and UseIssuedToken report problems through ASSERTs, which only return
        // from the helper. Stopping here keeps the test from connecting to a card that was never
        // made.
        if (HasFatalFailure()) return;
        UseIssuedToken(GetParam());
        if (HasFatalFailure()) return;
        Connect(key_);
    }
    void TearDown() override {
        // The connection opened in SetUp is closed before the base fixture tears down its token.
        key_.DisConnect();
        IssuedTokenTest::TearDown();
    }
    // Expectations that differ by card type branch on this. For example, on 'I' the key files have
    // kinds 0x10 and 0x11; on 'G' both have kind 0x03.
    bool OnCardRsa() const { return GetParam() == 'I'; }
    // The files of a container as issuance or a rebuild leaves them.
    std::vector<uint16_t> FullContainer() const { return {0x0001, 0x001A, 0x000C, 0x0002, 0x0004, 0x0005}; }
    // Replacing key_ with a default-constructed object drops everything the earlier session held.
    // Tests use this to check when a PIN is or is not asked for again.
    void ReconnectFresh() {
        key_.DisConnect();
        key_ = CSmart_Key();
        Connect(key_);
    }
    // Container n lives in directory AD F0+n, so container 2 is AD F2 and container 10 is AD FA.
    // The property is read from whatever is selected, so the select has to come first.
    RSA_KEY_PROPERTY PropertyOf(uint8_t container) {
        const uint8_t id[2] = {0xAD, static_cast<uint8_t>(0xF0 + container)};
        EXPECT_EQ(key_.Select_File(id), kSwSuccess);
        RSA_KEY_PROPERTY p{};
        EXPECT_EQ(key_.Read_RSAKeyProperty(&p), kSwSuccess);
        return p;
    }

    CSmart_Key key_;
};

TEST_P(ContainersE2eTest, IssuanceLeavesTenContainersAndTheirList) {
    const auto info = Inspect();
    std::vector<uint16_t> top = {0x00F1, 0x00E2};
    // The expected MF order is 00F1, then 00E2, then AD F1 to AD FA.
    for (int n = 1; n <= 10; ++n) top.push_back(static_cast<uint16_t>(0xADF0 + n));
    const auto mf_files = FilesOf(info, 0x3F00);
    ASSERT_EQ(Fids(mf_files), top);
    EXPECT_EQ(mf_files[0].entries, 4u);   // internal PIN, administrator PIN, user PIN, key 03
    EXPECT_EQ(mf_files[1].entries, 10u);  // list records
    ASSERT_FALSE(info.files.empty());
    EXPECT_TRUE(info.files[0].master_key);

    for (int n = 1; n <= 10; ++n) {
        const auto files = FilesOf(info, static_cast<uint16_t>(0xADF0 + n));
        ASSERT_EQ(Fids(files), FullContainer()) << "container " << n;
        // mf_files starts with 00F1 and 00E2, so container n sits at index n+1. Container 1 is at
        // index 2.
        EXPECT_TRUE(mf_files[static_cast<size_t>(n + 1)].master_key) << n;
        EXPECT_EQ(files[0].entries, OnCardRsa() ? 2u : 1u) << n;  // key 03 (+ the random key)
        EXPECT_EQ(files[4].kind, OnCardRsa() ? 0x10 : 0x03) << n;
        EXPECT_EQ(files[5].kind, OnCardRsa() ? 0x11 : 0x03) << n;
        // The card made a key pair for every container but the first.
        EXPECT_EQ(files[4].rsa_key, OnCardRsa() && n > 1) << n;
        EXPECT_EQ(files[5].rsa_key, OnCardRsa() && n > 1) << n;
    }

    Bytes all(10 * 128);
    int16_t length = 0;
    // Record number 0 reads the whole list. Ten 128-byte records give 1280 bytes, whereas RecordOf
    // passes a single record number.
    ASSERT_EQ(key_.Read_ContainerList(all.data(), &length, 0), kSwSuccess);
    ASSERT_EQ(length, 1280);
    EXPECT_EQ(Bytes(all.begin(), all.begin() + 128), ListRecord(1, 0x01, "QX CSP"));
    for (int n = 2; n <= 10; ++n)
        EXPECT_EQ(Bytes(all.begin() + 128 * (n - 1), all.begin() + 128 * n), ListRecord(n, 0x00, "")) << n;

    // Checks the first container, the one after it and the last. The key states follow the same
    // on-card, n > 1 rule as rsa_key above.
    for (uint8_t n : {1, 2, 10}) {
        const RSA_KEY_PROPERTY p = PropertyOf(n);
        const int16_t state = OnCardRsa() && n > 1 ? 1 : 0;
        EXPECT_EQ(p.exchangeKeyState, state) << int{n};
        EXPECT_EQ(p.signKeyState, state) << int{n};
        EXPECT_EQ(Bytes(p.keyFileCreated, p.keyFileCreated + 8), Bytes({1, 1, 1, 1, 0, 0, 0, 0})) << int{n};
    }
    EXPECT_EQ(qx::g_ContainerCount, 10);
}

TEST_P(ContainersE2eTest, MarkerContainerIsSelectedWithoutPin) {
    uint8_t id[2] = {};
    // The container is found by name and its id comes back as AD F1, without any dialog.
    EXPECT_EQ(key_.Select_KeyContainer(Text("QX CSP"), 6, id), kSwSuccess);
    EXPECT_EQ(ToHex(Bytes(id, id + 2)), "ADF1");
    EXPECT_TRUE(ui_->calls.empty());
    int16_t exchange = -1, sign = -1;
    EXPECT_EQ(key_.KeyIsValid(&exchange, &sign), kSwSuccess);  // AD F1's own property file
    EXPECT_EQ(exchange, 0);
    EXPECT_EQ(sign, 0);
}

// Record 1 is taken by the marker container, so "Alice" goes into record 2 and record 3 stays
// free. A second create with the same name fails and leaves both records as they were.
TEST_P(ContainersE2eTest, NewContainerTakesTheFirstFreeRecord) {
    const auto before = Inspect();
    ASSERT_EQ(key_.Create_KeyContainer(Text("Alice"), 5), kSwSuccess);
    EXPECT_EQ(RecordOf(key_, 2), ListRecord(2, 0x01, "Alice"));
    EXPECT_EQ(RecordOf(key_, 3), ListRecord(3, 0x00, ""));
    // The directory had its content: it is only selected, not rebuilt.
    EXPECT_EQ(Fids(FilesOf(Inspect(), 0xADF2)), Fids(FilesOf(before, 0xADF2)));
    EXPECT_TRUE(ui_->calls.empty());

    EXPECT_EQ(key_.Create_KeyContainer(Text("Alice"), 5), kStContainerExists);
    EXPECT_EQ(RecordOf(key_, 2), ListRecord(2, 0x01, "Alice"));
    EXPECT_EQ(RecordOf(key_, 3), ListRecord(3, 0x00, ""));

    // A new session: the container asks for the PIN, once.
    ReconnectFresh();
    ui_->ThenPin(kUserPin);
    uint8_t id[2] = {};
    EXPECT_EQ(key_.Select_KeyContainer(Text("Alice"), 5, id), kSwSuccess);
    EXPECT_EQ(ToHex(Bytes(id, id + 2)), "ADF2");
    EXPECT_EQ(Dialogs("pin"), 1u);
    // Within one session the PIN is proved only once, so a repeated select adds no dialog.
    EXPECT_EQ(key_.Select_KeyContainer(Text("Alice"), 5, id), kSwSuccess);
    EXPECT_EQ(Dialogs("pin"), 1u);
}

TEST_P(ContainersE2eTest, RevokedContainerIsEmptiedAndRebuiltOnReuse) {
    ASSERT_EQ(key_.Create_KeyContainer(Text("Alice"), 5), kSwSuccess);
    ASSERT_EQ(key_.Revoke_KeyContainer(Text("Alice"), 5), kSwSuccess);
    EXPECT_TRUE(FilesOf(Inspect(), 0xADF2).empty());
    // Revocation sets the state to 0 but keeps the name "Alice" in the record. Selecting or
    // revoking the freed container then reports kStContainerFree.
    EXPECT_EQ(RecordOf(key_, 2), ListRecord(2, 0x00, "Alice"));
    uint8_t id[2] = {};
    EXPECT_EQ(key_.Select_KeyContainer(Text("Alice"), 5, id), kStContainerFree);
    EXPECT_EQ(key_.Revoke_KeyContainer(Text("Alice"), 5), kStContainerFree);
    // Other containers are untouched.
    EXPECT_EQ(Fids(FilesOf(Inspect(), 0xADF3)), FullContainer());

    // A new session, no PIN: the container master key is enough for the rebuild, key
    // pair included.
    ReconnectFresh();
    EXPECT_EQ(key_.Create_KeyContainer(Text("Alice"), 5), kSwSuccess);
    EXPECT_TRUE(ui_->calls.empty());
    EXPECT_EQ(RecordOf(key_, 2), ListRecord(2, 0x01, "Alice"));
    const auto files = FilesOf(Inspect(), 0xADF2);
    ASSERT_EQ(Fids(files), FullContainer());
    // Only the 'I' card regenerates a key pair during the rebuild.
    EXPECT_EQ(files[4].rsa_key, OnCardRsa());
    const RSA_KEY_PROPERTY p = PropertyOf(2);
    EXPECT_EQ(p.exchangeKeyState, OnCardRsa() ? 1 : 0);
    EXPECT_EQ(p.signKeyState, OnCardRsa() ? 1 : 0);
    EXPECT_EQ(Bytes(p.keyFileCreated, p.keyFileCreated + 8), Bytes({1, 1, 1, 1, 0, 0, 0, 0}));
}

TEST_P(ContainersE2eTest, ActivationMarksTheFirstMatchingRecord) {
    ASSERT_EQ(key_.Create_KeyContainer(Text("Alice"), 5), kSwSuccess);
    ASSERT_EQ(key_.Revoke_KeyContainer(Text("Alice"), 5), kSwSuccess);
    // Activation by name sets the revoked record's state back to 1.
    EXPECT_EQ(key_.Active_KeyContainer(Text("Alice"), 5), kSwSuccess);
    EXPECT_EQ(RecordOf(key_, 2), ListRecord(2, 0x01, "Alice"));
    // By identifier: record 4, whatever its name.
    const uint8_t ad_f4[2] = {0xAD, 0xF4};
    EXPECT_EQ(key_.Active_KeyContainer(ad_f4, 2), kSwSuccess);
    EXPECT_EQ(RecordOf(key_, 4), ListRecord(4, 0x01, ""));
    EXPECT_EQ(key_.Active_KeyContainer(Text("Nobody"), 6), kStContainerNotFound);
}

TEST_P(ContainersE2eTest, SingleContainerModeAlwaysWritesRecordOne) {
    // While this file exists, every create writes record 1. "Bob" replaces "Alice", and "QX CSP"
    // can no longer be found.
    std::ofstream(sysconf_dir() / "QXAPP.INI") << "xxxxxxupdate\n";
    ASSERT_EQ(key_.Create_KeyContainer(Text("Alice"), 5), kSwSuccess);
    EXPECT_EQ(RecordOf(key_, 1), ListRecord(1, 0x01, "Alice"));
    ASSERT_EQ(key_.Create_KeyContainer(Text("Bob"), 3), kSwSuccess);
    EXPECT_EQ(RecordOf(key_, 1), ListRecord(1, 0x01, "Bob"));
    EXPECT_EQ(RecordOf(key_, 2), ListRecord(2, 0x00, ""));
    uint8_t id[2] = {};
    EXPECT_EQ(key_.Select_KeyContainer(Text("QX CSP"), 6, id), kStContainerNotFound);

    // Activation looks at records 1 and 2 only.
    const uint8_t ad_f3[2] = {0xAD, 0xF3}, ad_f2[2] = {0xAD, 0xF2};
    EXPECT_EQ(key_.Active_KeyContainer(ad_f3, 2), kStContainerNotFound);
    EXPECT_EQ(key_.Active_KeyContainer(ad_f2, 2), kSwSuccess);
    EXPECT_EQ(RecordOf(key_, 2), ListRecord(2, 0x01, ""));

    // Without the switch, the list is scanned again.
    std::filesystem::remove(sysconf_dir() / "QXAPP.INI");
    // With the switch gone, AD F3 is found again. Records 1, 2 and 3 are now all active (Bob, AD
    // F2 and AD F3), so "Carol" takes record 4.
    EXPECT_EQ(key_.Active_KeyContainer(ad_f3, 2), kSwSuccess);
    EXPECT_EQ(key_.Create_KeyContainer(Text("Carol"), 5), kSwSuccess);
    EXPECT_EQ(RecordOf(key_, 4), ListRecord(4, 0x01, "Carol"));
}

TEST_P(ContainersE2eTest, ClearAppDirEmptiesTheDirectoryAndKeepsTheRecord) {
    // Only the directory's files go. The record keeps its state and name, and the next container
    // is left whole.
    ASSERT_EQ(key_.Clear_AppDir(Text("QX CSP"), 6), kSwSuccess);
    EXPECT_TRUE(FilesOf(Inspect(), 0xADF1).empty());
    EXPECT_EQ(RecordOf(key_, 1), ListRecord(1, 0x01, "QX CSP"));
    EXPECT_EQ(Fids(FilesOf(Inspect(), 0xADF2)), FullContainer());
}

// The parameter letters are given readable test names.
INSTANTIATE_TEST_SUITE_P(Cards, ContainersE2eTest, ::testing::Values('I', 'G'),
                         [](const auto& info) { return info.param == 'I' ? "OnCardRsa" : "HostRsa"; });

// Has no setup of its own. Each test makes and issues a small-profile card directly, so no cached
// template is used.
class SmallCardE2eTest : public IssuedTokenTest, public ::testing::WithParamInterface<char> {};

// 4096 bytes or less free: a one-record list and one container, and every later issuance
// in the process keeps to one record.
TEST_P(SmallCardE2eTest, IssuesOneContainer) {
    // The second argument selects the small profile, which is issued here in the test body.
    CreateToken(ProfileOfType(GetParam(), true));
    CSmart_Key key;
    Connect(key);
    Issue(key, kAdminPin, kUserPin);
    // The global count set by issuance drops to 1 on this profile.
    EXPECT_EQ(qx::g_ContainerCount, 1);
    const auto info = Inspect();
    const auto mf_files = FilesOf(info, 0x3F00);
    ASSERT_EQ(Fids(mf_files), (std::vector<uint16_t>{0x00F1, 0x00E2, 0xADF1}));
    EXPECT_EQ(mf_files[1].entries, 1u);
    EXPECT_EQ(Fids(FilesOf(info, 0xADF1)), (std::vector<uint16_t>{0x0001, 0x001A, 0x000C, 0x0002, 0x0004, 0x0005}));

    Bytes all(10 * 128);
    int16_t length = 0;
    ASSERT_EQ(key.Read_ContainerList(all.data(), &length, 0), kSwSuccess);
    // The buffer has room for ten records, but the reported length shows only one 128-byte record
    // exists.
    ASSERT_EQ(length, 128);
    EXPECT_EQ(Bytes(all.begin(), all.begin() + 128), ListRecord(1, 0x01, "QX CSP"));
    // No room for a second container.
    EXPECT_EQ(key.Create_KeyContainer(Text("Alice"), 5), kSwNotEnoughMemory);
    // key is local to this test, so the fixture's teardown does not close it; the test disconnects
    // it itself.
    key.DisConnect();
}

INSTANTIATE_TEST_SUITE_P(Cards, SmallCardE2eTest, ::testing::Values('I', 'G'),
                         [](const auto& info) { return info.param == 'I' ? "OnCardRsa" : "HostRsa"; });

}  // namespace
}  // namespace qx::testing
