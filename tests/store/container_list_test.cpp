// The container list at the APDU level, against a scripted card that keeps the list's
// records: reading one or all records, writing one, the refusals that protect a record's
// 128 bytes, the PIN prompt of Select_KeyContainer, and scans that meet a failed read.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "card/system_dir_fixture.h"
#include "crypto/openssl_reference.h"
#include "pin/scripted_pin_ui.h"
#include "store/container_list.h"
#include "support/reader_fixture.h"

namespace qx::testing {
namespace {

const Bytes kChallenge = Hex("0102030405060708");
const Bytes kDefaultKey = Hex("0e9332353a332d5b04267a4507175163");

Bytes Record(uint8_t n, uint8_t state, const std::string& name) {
    Bytes r(128, 0xFF);
    r[0] = 0xAD;
    r[1] = static_cast<uint8_t>(0xF0 + n);
    r[2] = state;
    r[3] = static_cast<uint8_t>(name.size());
    std::copy(name.begin(), name.end(), r.begin() + 4);
    return r;
}

const uint8_t* Name(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
int16_t Len(const std::string& s) { return static_cast<int16_t>(s.size()); }

// The list file of a card: READ RECORD and UPDATE RECORD on its records (6A83 beyond
// them), challenges, and 9000 for everything else. A read of a record listed in
// `read_failures` answers that status instead.
struct ListCard {
    std::vector<Bytes> records;
    std::map<int, uint16_t> read_failures;
    std::map<std::string, uint16_t> refuse;  // command prefix -> status

    Answer operator()(ByteView command) {
        const std::string hex = ToHex(command);
        for (const auto& [prefix, sw] : refuse)
            if (hex.rfind(prefix, 0) == 0) return {{}, sw};
        if (hex == "0084000008") return {kChallenge, kSwSuccess};
        const int n = command.size() > 2 ? command[2] : 0;
        if (hex.rfind("00B2", 0) == 0 && hex.substr(6, 4) == "0480") {
            if (auto it = read_failures.find(n); it != read_failures.end()) return {{}, it->second};
            if (n < 1 || n > static_cast<int>(records.size())) return {{}, kSwRecordNotFound};
            return {records[static_cast<size_t>(n - 1)], kSwSuccess};
        }
        if (hex.rfind("00DC", 0) == 0 && hex.substr(6, 4) == "0480") {
            if (n < 1 || n > static_cast<int>(records.size())) return {{}, kSwRecordNotFound};
            records[static_cast<size_t>(n - 1)] = Bytes(command.begin() + 5, command.end());
            return {{}, kSwSuccess};
        }
        return {{}, kSwSuccess};
    }
};

class ContainerListTest : public ScriptedReaderTest {
protected:
    void SetUp() override {
        ScriptedReaderTest::SetUp();
        qx::g_ContainerCount = 10;
        qx::g_PinPromptArmed = 1;
        ui_ = std::make_shared<ScriptedPinUi>();
        BindPinUi(ui_);
        ConnectCard(key_);
        card_ = std::make_shared<ListCard>();
        reader_->Otherwise([card = card_](ByteView command) { return (*card)(command); });
    }
    void TearDown() override {
        BindPinUi(nullptr);
        qx::g_ContainerCount = 10;
        qx::g_PinPromptArmed = 1;
        ScriptedReaderTest::TearDown();
    }
    uint16_t Status() { return key_.*KeyAccess::m_Status; }
    std::vector<std::string> Sent() { return reader_->command_hex(); }
    size_t Count(const std::string& prefix) {
        size_t n = 0;
        for (const auto& hex : Sent()) n += hex.rfind(prefix, 0) == 0;
        return n;
    }
    size_t Prompts() {
        size_t n = 0;
        for (const auto& c : ui_->calls) n += c.kind == "pin";
        return n;
    }

    TempSystemDir sysconf_;  // no QXAPP.INI: normal mode
    CSmart_Key key_;
    std::shared_ptr<ScriptedPinUi> ui_;
    std::shared_ptr<ListCard> card_;
};

struct ReadCase {
    const char* name;
    int records;               // records on the card
    uint16_t scanned;          // g_ContainerCount
    int16_t record;            // argument: 0 = all
    int failing_record;        // this record's read answers 6982 (0: none)
    uint16_t result;
    uint16_t status;           // m_Status afterwards
    int16_t length;
    std::vector<int> reads;    // records read, in order
};
// Parameters print as their names (test names stay readable and stable).
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadContainerListTest : public ContainerListTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadContainerListTest, ReadsRecordsUntilTheListEnds) {
    const ReadCase& c = GetParam();
    for (int i = 1; i <= c.records; ++i) card_->records.push_back(Record(static_cast<uint8_t>(i), 1, "C" + std::to_string(i)));
    if (c.failing_record) card_->read_failures[c.failing_record] = kSwSecurityNotSatisfied;
    qx::g_ContainerCount = c.scanned;

    Bytes out(11 * 128, 0xEE);
    int16_t length = -1;
    EXPECT_EQ(key_.Read_ContainerList(out.data(), &length, c.record), c.result);
    EXPECT_EQ(Status(), c.status);
    EXPECT_EQ(length, c.length);
    std::vector<std::string> expected = {"00A400000200E2"};
    for (int r : c.reads) expected.push_back("00B2" + ToHex(Bytes{static_cast<uint8_t>(r)}) + "0480");
    EXPECT_EQ(Sent(), expected);
    // What was read is in the buffer, record after record; the rest is untouched.
    const int first = c.record ? c.record : 1;
    for (int i = 0; i < c.length / 128; ++i)
        EXPECT_EQ(Bytes(out.begin() + 128 * i, out.begin() + 128 * (i + 1)), card_->records[static_cast<size_t>(first - 1 + i)]);
    if (c.length > 0 || c.record != 0) {
        EXPECT_EQ(out[static_cast<size_t>(c.length)], 0xEE);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ReadContainerListTest,
    ::testing::Values(
        ReadCase{"AllOfAOneRecordList", 1, 10, 0, 0, kSwSuccess, kSwSuccess, 128, {1, 2}},
        ReadCase{"AllOfThreeRecords", 3, 10, 0, 0, kSwSuccess, kSwSuccess, 384, {1, 2, 3, 4}},
        ReadCase{"AllStopsAtTheCount", 3, 1, 0, 0, kSwSuccess, kSwSuccess, 128, {1}},
        ReadCase{"AllOfATenRecordList", 10, 10, 0, 0, kSwSuccess, kSwSuccess, 1280, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        ReadCase{"AllWithAFailedRead", 3, 10, 0, 2, kSwSecurityNotSatisfied, kSwSecurityNotSatisfied, 0, {1, 2}},
        ReadCase{"OneRecord", 3, 10, 2, 0, kSwSuccess, kSwSuccess, 128, {2}},
        ReadCase{"MissingRecord", 1, 10, 2, 0, kStNoSuchRecord, kSwRecordNotFound, 0, {2}},
        ReadCase{"OneFailedRead", 3, 10, 3, 3, kSwSecurityNotSatisfied, kSwSecurityNotSatisfied, 0, {3}}),
    [](const auto& info) { return info.param.name; });

TEST_F(ContainerListTest, UnselectableListEndsTheRead) {
    card_->refuse["00A400000200E2"] = kSwFileNotFound;
    Bytes out(128);
    int16_t length = -1;
    EXPECT_EQ(key_.Read_ContainerList(out.data(), &length, 0), kSwFileNotFound);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(Sent(), std::vector<std::string>{"00A400000200E2"});
}

// A short record is padded with FF to 128 bytes in a copy: the caller's buffer may be
// exactly as long as the length it gives.
TEST_F(ContainerListTest, ShortRecordIsPaddedWithoutTouchingTheCallersBuffer) {
    card_->records.assign(3, Bytes(128, 0x00));
    const Bytes given = Hex("AD F3 01 06 41 42 43 44 45 46");
    auto buffer = std::make_unique<uint8_t[]>(given.size());
    std::copy(given.begin(), given.end(), buffer.get());
    EXPECT_EQ(key_.Update_ContainerList(buffer.get(), 10, 3), kSwSuccess);

    Bytes written = given;
    written.resize(128, 0xFF);
    const Bytes cryptogram = reference::Cipher(reference::Algo::kTripleDes, kDefaultKey, {}, kChallenge, true);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"0084000008", "0082000308" + ToHex(cryptogram), "00A400000200E2",
                                                "00DC030480" + ToHex(written)}));
    EXPECT_EQ(Bytes(buffer.get(), buffer.get() + given.size()), given);
    EXPECT_EQ(card_->records[2], written);

    // Length 0 writes a record of FF only.
    EXPECT_EQ(key_.Update_ContainerList(buffer.get(), 0, 1), kSwSuccess);
    EXPECT_EQ(card_->records[0], Bytes(128, 0xFF));
}

// Records are 128 bytes and names at most 124: anything longer, or a record number that
// cannot be one, is refused with 0 before the card sees anything.
TEST_F(ContainerListTest, OversizedRecordsAndNamesAreRefused) {
    Bytes record(200, 0x41);
    for (int16_t length : {int16_t{129}, int16_t{200}, int16_t{-1}})
        EXPECT_EQ(key_.Update_ContainerList(record.data(), length, 1), kStRefused) << length;
    for (int16_t n : {int16_t{0}, int16_t{-1}, int16_t{256}})
        EXPECT_EQ(key_.Update_ContainerList(record.data(), 128, n), kStRefused) << n;
    EXPECT_EQ(key_.Update_ContainerList(nullptr, 10, 1), kStRefused);
    int16_t length = -1;
    EXPECT_EQ(key_.Read_ContainerList(record.data(), &length, 256), kStRefused);
    EXPECT_EQ(key_.Read_ContainerList(record.data(), &length, -1), kStRefused);

    const std::string long_name(125, 'n');
    uint8_t id[2] = {};
    EXPECT_EQ(key_.Select_KeyContainer(Name(long_name), 125, id), kStRefused);
    EXPECT_EQ(key_.Create_KeyContainer(Name(long_name), 125), kStRefused);
    EXPECT_EQ(key_.Active_KeyContainer(Name(long_name), 125), kStRefused);
    EXPECT_EQ(key_.Revoke_KeyContainer(Name(long_name), 125), kStRefused);
    for (int16_t length : {int16_t{1}, int16_t{0}, int16_t{-5}}) {
        EXPECT_EQ(key_.Create_KeyContainer(Name(long_name), length), kStRefused) << length;
        EXPECT_EQ(key_.Active_KeyContainer(Name(long_name), length), kStRefused) << length;
        EXPECT_EQ(key_.Revoke_KeyContainer(Name(long_name), length), kStRefused) << length;
    }
    EXPECT_EQ(key_.Select_KeyContainer(nullptr, 6, id), kStRefused);
    EXPECT_EQ(Status(), kStRefused);
    EXPECT_TRUE(Sent().empty());
}

// An empty name names no container, even where a record's name is empty too (a free
// record of issuance, or one activated by its identifier): refused before anything is sent.
TEST_F(ContainerListTest, EmptyNameSelectsNothing) {
    card_->records = {Record(1, 1, "QX CSP"), Record(2, 1, "")};
    uint8_t id[2] = {0x55, 0x55};
    EXPECT_EQ(key_.Select_KeyContainer(nullptr, 0, id), kStRefused);
    EXPECT_EQ(key_.Select_KeyContainer(Name("QX CSP"), 0, id), kStRefused);
    EXPECT_EQ(ToHex(Bytes(id, id + 2)), "5555");
    EXPECT_TRUE(Sent().empty());
}

// The longest name fills the record exactly.
TEST_F(ContainerListTest, NameOf124BytesFillsTheRecord) {
    card_->records = {Record(1, 1, "QX CSP"), Record(2, 0, "")};
    const std::string name(124, 'z');
    EXPECT_EQ(key_.Create_KeyContainer(Name(name), Len(name)), kSwSuccess);
    Bytes expected(128);
    expected[0] = 0xAD;
    expected[1] = 0xF2;
    expected[2] = 0x01;
    expected[3] = 124;
    std::copy(name.begin(), name.end(), expected.begin() + 4);
    EXPECT_EQ(card_->records[1], expected);
}

struct SelectCase {
    const char* name;
    std::string wanted;
    uint16_t result;
    std::string selected;  // directory selected, if any
    bool found = true;     // the identifier output is written
};
void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.name; }

class SelectKeyContainerTest : public ContainerListTest, public ::testing::WithParamInterface<SelectCase> {};

TEST_P(SelectKeyContainerTest, OnlyAnActiveRecordIsSelected) {
    const SelectCase& c = GetParam();
    card_->records = {Record(1, 1, "QX CSP"), Record(2, 0, "Bob"), Record(3, 2, "Odd"), Record(4, 0, "")};
    uint8_t id[2] = {0x55, 0x55};
    EXPECT_EQ(key_.Select_KeyContainer(Name(c.wanted), Len(c.wanted), id), c.result);
    EXPECT_EQ(Status(), c.result);
    std::vector<std::string> selects;
    for (const auto& hex : Sent())
        if (hex.rfind("00A40000", 0) == 0 && hex != "00A400000200E2") selects.push_back(hex.substr(10));
    if (c.selected.empty()) {
        EXPECT_TRUE(selects.empty());
        EXPECT_EQ(ToHex(Bytes(id, id + 2)), "5555");
    } else {
        EXPECT_EQ(selects, std::vector<std::string>{c.selected});
        EXPECT_EQ(ToHex(Bytes(id, id + 2)), c.found ? c.selected : "5555");
    }
    EXPECT_EQ(Prompts(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Names, SelectKeyContainerTest,
    ::testing::Values(SelectCase{"MarkerWithoutPin", "QX CSP", kSwSuccess, "ADF1"},
                      SelectCase{"FreeRecord", "Bob", kStContainerFree, ""},
                      SelectCase{"UnknownStateIsNotActive", "Odd", kStContainerFree, ""},
                      SelectCase{"NoSuchName", "Nobody", kStContainerNotFound, ""},
                      SelectCase{"LongerThanAName", "Bob's", kStContainerNotFound, ""},
                      SelectCase{"PrefixOfTheMarker", "QX C", kStContainerNotFound, ""},
                      // Two bytes are also selected as an identifier, but matched as a name.
                      SelectCase{"TwoBytesSelectedThenMatchedByName", "\xAD\xF2", kStContainerNotFound, "ADF2", false}),
    [](const auto& info) { return info.param.name; });

// Giving up at the PIN prompt disarms it: the next selection of a PIN-protected container
// fails at once without asking, and re-arms it, so the one after asks again.
TEST_F(ContainerListTest, CancelledPromptSkipsTheNextSelectionOnly) {
    card_->records = {Record(1, 1, "QX CSP"), Record(2, 1, "Alice")};
    uint8_t id[2] = {};
    ui_->ThenResult(2);
    EXPECT_EQ(key_.Select_KeyContainer(Name("Alice"), 5, id), kStContainerNotFound);
    EXPECT_EQ(Prompts(), 1u);
    EXPECT_EQ(qx::g_PinPromptArmed, 0u);

    // The marker needs no PIN and leaves the prompt disarmed.
    EXPECT_EQ(key_.Select_KeyContainer(Name("QX CSP"), 6, id), kSwSuccess);
    EXPECT_EQ(qx::g_PinPromptArmed, 0u);

    EXPECT_EQ(key_.Select_KeyContainer(Name("Alice"), 5, id), kStContainerNotFound);
    EXPECT_EQ(Prompts(), 1u);
    EXPECT_EQ(qx::g_PinPromptArmed, 1u);

    ui_->ThenPin("1234");
    reader_->ClearCalls();
    EXPECT_EQ(key_.Select_KeyContainer(Name("Alice"), 5, id), kSwSuccess);
    EXPECT_EQ(Prompts(), 2u);
    EXPECT_EQ(ToHex(Bytes(id, id + 2)), "ADF2");
    EXPECT_EQ(Count("00820001"), 1u);
    EXPECT_EQ(Count("00200000065A5A5A5A5A5A"), 1u);
    EXPECT_EQ(key_.*KeyAccess::m_PinLen, 4);
}

// A cached PIN that the card refuses ends the selection with 1002 but does not disarm
// the prompt: the user gave nothing up.
TEST_F(ContainerListTest, RefusedCachedPinDoesNotDisarmThePrompt) {
    card_->records = {Record(1, 1, "QX CSP"), Record(2, 1, "Alice")};
    card_->refuse["00820001"] = 0x63C3;
    key_.*KeyAccess::m_PinLen = 4;
    uint8_t id[2] = {};
    EXPECT_EQ(key_.Select_KeyContainer(Name("Alice"), 5, id), kStContainerNotFound);
    EXPECT_EQ(Prompts(), 0u);
    EXPECT_EQ(qx::g_PinPromptArmed, 1u);
}

// A free record whose directory has lost its content (revoked) gets it back; a rebuild
// that the card refuses is reported instead of the final SELECT's success.
TEST_F(ContainerListTest, CreateRebuildsAnEmptiedDirectoryAndReportsARefusal) {
    for (const uint16_t generation : {kSwSuccess, kSwSecurityNotSatisfied}) {
        card_->records = {Record(1, 1, "QX CSP"), Record(2, 0, "Alice")};
        card_->refuse = {{"00A4000002001A", kSwFileNotFound}};
        if (generation != kSwSuccess) card_->refuse["80D00405"] = generation;
        reader_->ClearCalls();
        EXPECT_EQ(key_.Create_KeyContainer(Name("Alice"), 5), generation);
        EXPECT_EQ(card_->records[1], Record(2, 1, "Alice"));
        const auto sent = Sent();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(Count("BFCE0000"), 1u);  // the directory is cleared and rebuilt
        EXPECT_EQ(Count("80D00405"), 1u);  // AD F2 of an on-card RSA card: a new key pair
        EXPECT_EQ(sent.back(), generation == kSwSuccess ? "00A4000002ADF2" : "80D00405");
    }
}

// A record that cannot be read is not compared, and nothing after it is read or written:
// the scan ends with the card's status.
TEST_F(ContainerListTest, FailedRecordReadEndsEveryScan) {
    const std::string carol = "Carol";
    const std::pair<const char*, std::function<uint16_t()>> operations[] = {
        {"select", [&] { uint8_t id[2]; return key_.Select_KeyContainer(Name(carol), Len(carol), id); }},
        {"create", [&] { return key_.Create_KeyContainer(Name(carol), Len(carol)); }},
        {"activate", [&] { return key_.Active_KeyContainer(Name(carol), Len(carol)); }},
        {"revoke", [&] { return key_.Revoke_KeyContainer(Name(carol), Len(carol)); }},
    };
    for (const auto& [what, run] : operations) {
        card_->records = {Record(1, 1, "QX CSP"), Record(2, 0, "Carol"), Record(3, 1, "Carol")};
        card_->read_failures = {{2, kSwSecurityNotSatisfied}};
        reader_->ClearCalls();
        EXPECT_EQ(run(), kSwSecurityNotSatisfied) << what;
        EXPECT_EQ(Status(), kSwSecurityNotSatisfied) << what;
        const auto sent = Sent();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back(), "00B2020480") << what;
        EXPECT_EQ(Count("00B20304"), 0u) << what;
        EXPECT_EQ(Count("00DC"), 0u) << what;
    }
}

// Create, activate and revoke refuse what the list does not allow, writing nothing.
TEST_F(ContainerListTest, LifecycleRefusalsWriteNothing) {
    std::vector<Bytes> full;
    for (uint8_t n = 1; n <= 10; ++n) full.push_back(Record(n, 1, "Name" + std::to_string(n)));
    const struct {
        const char* what;
        std::vector<Bytes> records;
        std::function<uint16_t()> run;
        uint16_t result;
    } cases[] = {
        {"create existing", {Record(1, 1, "QX CSP"), Record(2, 0, "")},
         [&] { return key_.Create_KeyContainer(Name("QX CSP"), 6); }, kStContainerExists},
        {"create existing by identifier", {Record(1, 1, "QX CSP"), Record(2, 0, "")},
         [&] { return key_.Create_KeyContainer(Hex("ADF1").data(), 2); }, kStContainerExists},
        {"create on a full list", full, [&] { return key_.Create_KeyContainer(Name("New"), 3); },
         kSwNotEnoughMemory},
        {"activate unknown", {Record(1, 1, "QX CSP")}, [&] { return key_.Active_KeyContainer(Name("New"), 3); },
         kStContainerNotFound},
        {"revoke free", {Record(1, 1, "QX CSP"), Record(2, 0, "Bob")},
         [&] { return key_.Revoke_KeyContainer(Name("Bob"), 3); }, kStContainerFree},
        {"revoke unknown", {Record(1, 1, "QX CSP")}, [&] { return key_.Revoke_KeyContainer(Name("Bob"), 3); },
         kStContainerNotFound},
    };
    for (const auto& c : cases) {
        card_->records = c.records;
        reader_->ClearCalls();
        EXPECT_EQ(c.run(), c.result) << c.what;
        EXPECT_EQ(Status(), c.result) << c.what;
        EXPECT_EQ(Count("00DC"), 0u) << c.what;
        EXPECT_EQ(Count("BFCE"), 0u) << c.what;
    }
}

}  // namespace
}  // namespace qx::testing
