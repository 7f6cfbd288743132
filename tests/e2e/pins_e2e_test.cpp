// The PIN services on an issued virtual token: proving the user PIN, the retry counter
// and the blocked PIN as the user sees them, unblocking with the administrator PIN or the
// issuer key, changing the PIN, the PIN cache across reconnection, and the plain
// VERIFY / CHANGE PIN of reference 81.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "e2e/issued_token.h"
#include "session/trace.h"

namespace qx::testing {
namespace {

const std::string kCaption = "PIN验证失败";
const std::string kLockedText = "验证失败!\r超过最大重试次数,PIN锁定!";

class PinsE2eTest : public IssuedTokenTest {
protected:
    void SetUp() override {
        IssuedTokenTest::SetUp();
        if (HasFatalFailure()) return;
        UseIssuedToken('I');
        if (HasFatalFailure()) return;
        Connect(key_);
    }
    void TearDown() override {
        key_.DisConnect();
        IssuedTokenTest::TearDown();
    }
    // A new object on the same card: nothing cached.
    void ReconnectFresh() {
        key_.DisConnect();
        key_ = CSmart_Key();
        Connect(key_);
    }
    uint16_t Prove(const std::string& pin) { return key_.Verify_MPin(Text(pin), static_cast<uint32_t>(pin.size())); }
    // Uses up every try of the user PIN with a wrong one.
    void BlockUserPin() {
        for (uint16_t left = 4;; --left) {
            ASSERT_EQ(Prove("0000"), 0x63C0 | left);
            if (left == 0) break;
        }
        ASSERT_EQ(Prove(kUserPin), kSwAuthBlocked);
    }
    std::vector<std::string> MessageTexts() const {
        std::vector<std::string> texts;
        for (const auto& c : ui_->calls)
            if (c.kind == "message") texts.push_back(c.text);
        return texts;
    }

    CSmart_Key key_;
};

TEST_F(PinsE2eTest, RightPinIsProvedAndCached) {
    ui_->ThenPin(kUserPin);
    EXPECT_EQ(key_.VerifyPin(), kSwSuccess);
    EXPECT_EQ(key_.*KeyAccess::m_PinLen, 4);
    EXPECT_EQ(Dialogs("pin"), 1u);
    EXPECT_TRUE(MessageTexts().empty());
}

// Each wrong PIN shows the tries the card has left; the last one locks the PIN, and from
// then on even the right PIN is met with the locked message.
TEST_F(PinsE2eTest, WrongPinsCountDownToABlockedPin) {
    for (int i = 0; i < 5; ++i) ui_->ThenPin("0000").ThenResult(1);
    EXPECT_EQ(key_.VerifyPin(), kStPinCancelled);
    EXPECT_EQ(key_.*KeyAccess::m_Status, kStPinCancelled);
    EXPECT_EQ(MessageTexts(), (std::vector<std::string>{"验证失败!\r还有4次机会!", "验证失败!\r还有3次机会!",
                                                        "验证失败!\r还有2次机会!", "验证失败!\r还有1次机会!",
                                                        kLockedText}));
    for (const auto& c : ui_->calls) {
        if (c.kind == "message") {
            EXPECT_EQ(c.title, kCaption);
        }
    }
    EXPECT_EQ(Dialogs("pin"), 5u);
    EXPECT_EQ(key_.*KeyAccess::m_PinLen, 0);

    ui_->calls.clear();
    ui_->ThenPin(kUserPin).ThenResult(1);
    EXPECT_EQ(key_.VerifyPin(), kStPinCancelled);
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{kLockedText});
    EXPECT_EQ(key_.*KeyAccess::m_PinLen, 0);
}

// The administrator PIN sets a new user PIN and gives it back its tries.
TEST_F(PinsE2eTest, AdministratorPinUnblocksWithANewUserPin) {
    BlockUserPin();
    const std::string input = std::string(1, static_cast<char>(kAdminPin.size())) + kAdminPin + "\x04" + "5678";
    ASSERT_EQ(key_.UnBlockPin(Text(input), static_cast<uint32_t>(input.size())), kSwSuccess);
    EXPECT_EQ(key_.*KeyAccess::m_PinLen, 4);

    ReconnectFresh();
    EXPECT_EQ(Prove(kUserPin), 0x63C4);
    ui_->ThenPin("5678");
    EXPECT_EQ(key_.VerifyPin(), kSwSuccess);

    // A wrong administrator PIN changes nothing and counts against its own tries.
    const std::string wrong = std::string("\x04") + "0000" + "\x04" + "1111";
    EXPECT_EQ(key_.UnBlockPin(Text(wrong), static_cast<uint32_t>(wrong.size())), 0x63C4);
    EXPECT_EQ(Prove("5678"), kSwSuccess);
}

TEST_F(PinsE2eTest, ChangedPinReplacesTheOldOne) {
    EXPECT_EQ(key_.ChangePin(Text(kUserPin), 4, Text("24680"), 5), kSwSuccess);
    EXPECT_EQ(key_.*KeyAccess::m_PinLen, 5);
    EXPECT_EQ(key_.ChangePin(Text("0000"), 4, Text("1111"), 4), 0x63C4);

    ReconnectFresh();
    EXPECT_EQ(Prove(kUserPin), 0x63C3);
    ui_->ThenPin("24680");
    EXPECT_EQ(key_.VerifyPin(), kSwSuccess);
}

// An empty new PIN is refused before the card is asked anything: the PIN stays.
TEST_F(PinsE2eTest, EmptyNewPinIsRefused) {
    EXPECT_EQ(key_.ChangePin(Text(kUserPin), 4, Text(""), 0), kStRefused);
    const std::string input = std::string(1, static_cast<char>(kAdminPin.size())) + kAdminPin + '\0';
    EXPECT_EQ(key_.UnBlockPin(Text(input), static_cast<uint32_t>(input.size())), kStRefused);
    EXPECT_EQ(key_.UnBlock_MPin(Text(""), 0), kStRefused);
    EXPECT_EQ(key_.UnBlock_PersonPin(nullptr, 0), kStRefused);
    EXPECT_EQ(key_.*KeyAccess::m_PinLen, 0);
    EXPECT_EQ(Prove(kUserPin), kSwSuccess);
}

// The cache belongs to the object, not to the connection: after reconnecting the PIN is
// proved again without asking.
TEST_F(PinsE2eTest, CachedPinSurvivesReconnection) {
    ui_->ThenPin(kUserPin);
    ASSERT_EQ(key_.VerifyPin(), kSwSuccess);
    ASSERT_EQ(key_.DisConnect(), kSwSuccess);
    Connect(key_);
    EXPECT_EQ(key_.VerifyPin(), kSwSuccess);
    EXPECT_EQ(Dialogs("pin"), 1u);
    // The card really checked it: a wrong cached PIN would have cost a try.
    EXPECT_EQ(Prove(kUserPin), kSwSuccess);
}

// Reference 81 on this card is key 01 of the current directory: at the MF, the user PIN
// entry, whose value is the transformed PIN padded with FF. The data go as given.
TEST_F(PinsE2eTest, PersonalPinIsTheUserPinEntryOfTheCurrentDirectory) {
    const std::string transformed = TransformedPin(kUserPin);
    EXPECT_EQ(key_.Verify_PersonPin(Text(transformed), 4), kSwSuccess);
    EXPECT_EQ(key_.Verify_PersonPin(Text(kUserPin), 4), 0x63C4);  // not transformed: wrong

    const std::string change = "\x04" + transformed + "\x04" + TransformedPin("9753");
    EXPECT_EQ(key_.Change_PersonPin(Text(change), static_cast<uint32_t>(change.size())), kSwSuccess);
    ReconnectFresh();
    EXPECT_EQ(Prove(kUserPin), 0x63C4);
    EXPECT_EQ(Prove("9753"), kSwSuccess);

    // A container has no such entry.
    uint8_t id[2] = {};
    ASSERT_EQ(key_.Select_KeyContainer(Text("QX CSP"), 6, id), kSwSuccess);
    EXPECT_EQ(key_.Verify_PersonPin(Text(transformed), 4), 0x6A88);
}

// Without an issuer key the card master key is the default card key, and the unblock
// falls back to it.
TEST_F(PinsE2eTest, IssuerKeyUnblockWithoutAnIssuerKeyUsesTheDefaultCardKey) {
    BlockUserPin();
    const std::string pin = TransformedPin("4321");
    EXPECT_EQ(key_.UnBlock_MPin(Text(pin), 4), kSwSuccess);
    EXPECT_EQ(Prove("4321"), kSwSuccess);
}

// Everything that carries a PIN or a key, in clear or wrapped, reaches a trace as '*' only:
// issuance's key writes, the PIN key proofs next to their challenges, the user PIN key
// write of a change and of an unblock, and the issuer-key unblock.
TEST_F(IssuedTokenTest, TraceHoldsNoPinOrKeyBytes) {
    const std::filesystem::path log = sysconf_dir() / "trace.log";
    trace::Configure(log.string());
    CreateToken(ProfileOfType('G'));
    CSmart_Key key;
    Connect(key);
    Issue(key, kAdminPin, kUserPin);
    ASSERT_EQ(key.ChangePin(Text(kUserPin), 4, Text("5678"), 4), kSwSuccess);
    const std::string input = std::string(1, static_cast<char>(kAdminPin.size())) + kAdminPin + "\x04" + "2468";
    ASSERT_EQ(key.UnBlockPin(Text(input), 0), kSwSuccess);
    ASSERT_EQ(key.UnBlock_MPin(Text(TransformedPin("1357")), 4), kSwSuccess);
    key.DisConnect();
    trace::Configure("");

    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::ifstream in(log);
    std::set<std::string> masked_kinds;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("> ", 0) != 0 || line.size() <= 2 + 10) continue;
        const std::string header = line.substr(2, 10), data = line.substr(12);
        const std::string ins = header.substr(2, 2), p2 = header.substr(6, 2);
        const bool secret = ins == "20" || ins == "5E" || ins == "24" || ins == "D4" ||
                            (ins == "82" && (p2 == "01" || p2 == "02"));
        if (!secret) continue;
        SCOPED_TRACE(line);
        EXPECT_EQ(data, std::string(data.size(), '*'));
        EXPECT_EQ(data.size(), 2u * std::stoul(header.substr(8, 2), nullptr, 16));  // Lc kept
        masked_kinds.insert(ins == "82" ? ins + p2 : ins);
    }
    EXPECT_EQ(masked_kinds, (std::set<std::string>{"20", "24", "8201", "8202", "D4"}));
}

// An issuer.key that is there but refused is a misconfiguration, not "no issuer key": what
// needs the key fails with its own status, before anything is sent, and says why.
TEST_F(IssuedTokenTest, RefusedIssuerKeyStopsWhatNeedsIt) {
    const auto path = sysconf_dir() / "issuer.key";
    std::ofstream(path, std::ios::binary) << std::string(16, 'k');
    ::chmod(path.c_str(), 0644);
    const std::filesystem::path log = sysconf_dir() / "trace.log";

    CreateToken(ProfileOfType('G'));
    CSmart_Key key;
    Connect(key);
    trace::Configure(log.string());
    const std::string blob = std::string(1, static_cast<char>(kAdminPin.size())) + kAdminPin + "\x04" + kUserPin;
    EXPECT_EQ((key.*KeyAccess::CreateCard_Defaul)(Text(blob), Len(blob)), kStIssuerKeyRefused);
    EXPECT_EQ(key.UnBlock_MPin(Text(TransformedPin("4321")), 4), kStIssuerKeyRefused);
    trace::Configure("");
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "# issuer.key refused: group or others have permissions on it\n"
                          "# issuer.key refused: group or others have permissions on it\n");

    // Mended, the same key issues the card.
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ((key.*KeyAccess::CreateCard_Defaul)(Text(blob), Len(blob)), kSwSuccess);
}

class IssuerKeyE2eTest : public IssuedTokenTest, public ::testing::WithParamInterface<std::string> {
protected:
    // The issuer key in the key store (stored masked), in place before issuance so that it
    // becomes the card master key.
    void SetUp() override {
        IssuedTokenTest::SetUp();
        if (HasFatalFailure()) return;
        const std::string mask = "qrs/tuv/wxz/abd/";
        std::string stored(16, '\0');
        for (size_t i = 0; i < 16; ++i) stored[i] = static_cast<char>(kIssuerKey[i] ^ static_cast<uint8_t>(mask[i]));
        const auto path = sysconf_dir() / "issuer.key";
        std::ofstream(path, std::ios::binary) << stored;
        ::chmod(path.c_str(), 0600);
        CreateToken(ProfileOfType('G'));
        Connect(key_);
        Issue(key_, kAdminPin, kUserPin);
    }
    void TearDown() override {
        key_.DisConnect();
        IssuedTokenTest::TearDown();
    }
    static constexpr uint8_t kIssuerKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                                0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    CSmart_Key key_;
};

// UnBlock_MPin sends the new PIN as given, so the caller passes it transformed; one
// block of PIN (up to 7 bytes) or two.
TEST_P(IssuerKeyE2eTest, IssuerKeyUnblocksTheUserPin) {
    const std::string new_pin = GetParam();
    for (int i = 0; i < 5; ++i) key_.Verify_MPin(Text("0000"), 4);
    ASSERT_EQ(key_.Verify_MPin(Text(kUserPin), 4), kSwAuthBlocked);

    const std::string given = TransformedPin(new_pin);
    ASSERT_EQ(key_.UnBlock_MPin(Text(given), static_cast<uint32_t>(given.size())), kSwSuccess);
    EXPECT_EQ(key_.Verify_MPin(Text(kUserPin), 4), 0x63C4);
    EXPECT_EQ(key_.Verify_MPin(Text(new_pin), static_cast<uint32_t>(new_pin.size())), kSwSuccess);

    // The personal-PIN variant names reference C3, which this card does not unblock: it
    // must change nothing.
    const std::string other = TransformedPin("2468");
    EXPECT_NE(key_.UnBlock_PersonPin(Text(other), 4), kSwSuccess);
    EXPECT_EQ(key_.Verify_MPin(Text(new_pin), static_cast<uint32_t>(new_pin.size())), kSwSuccess);
}

INSTANTIATE_TEST_SUITE_P(Pins, IssuerKeyE2eTest, ::testing::Values("4321", "1234567", "12345678", "1234567890123456"),
                         [](const auto& info) { return "Length" + std::to_string(info.param.size()); });

}  // namespace
}  // namespace qx::testing
