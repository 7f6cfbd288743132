// The key property file at the APDU level: how its twelve digits are read into the
// record and by KeyIsValid, how Modify_RSAKeyProperty rewrites some of them, and what it
// refuses before anything reaches the card.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "crypto/openssl_reference.h"
#include "support/reader_fixture.h"

namespace qx::testing {
namespace {

const Bytes kChallenge = Hex("0102030405060708");
const Bytes kDefaultKey = Hex("0e9332353a332d5b04267a4507175163");

class KeyPropertyTest : public ScriptedReaderTest {
protected:
    void SetUp() override {
        ScriptedReaderTest::SetUp();
        ConnectCard(key_);
    }
    // Key 03 of the container: a challenge and the cryptogram under the default card key.
    void ExpectKey03Proof() {
        reader_->Expect("0084000008", kChallenge);
        const Bytes cryptogram =
            reference::Cipher(reference::Algo::kTripleDes, kDefaultKey, {}, kChallenge, true);
        reader_->Expect("0082008308" + ToHex(cryptogram));
    }
    uint16_t Status() { return key_.*KeyAccess::m_Status; }

    CSmart_Key key_;
};

struct ReadCase {
    const char* name;
    std::string file;           // the six bytes on the card
    uint8_t created[8];
    int16_t exchange_cert, sign_cert, exchange_key, sign_key;
    int16_t valid_exchange, valid_sign;  // as KeyIsValid reports byte 5
};
// Parameters print as their names (test names stay readable and stable).
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadKeyPropertyTest : public KeyPropertyTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadKeyPropertyTest, DigitsBecomeFields) {
    const ReadCase& c = GetParam();
    const Bytes file = Hex(c.file);
    reader_->Expect("00B09A0006", file);
    reader_->Expect("00B09A0501", Bytes{file[5]});

    RSA_KEY_PROPERTY property;
    std::memset(&property, 0x5A, sizeof property);
    ASSERT_EQ(key_.Read_RSAKeyProperty(&property), kSwSuccess);
    EXPECT_EQ(Bytes(property.keyFileCreated, property.keyFileCreated + 8), Bytes(c.created, c.created + 8));
    EXPECT_EQ(property.exchangeCertFlag, c.exchange_cert);
    EXPECT_EQ(property.signCertFlag, c.sign_cert);
    EXPECT_EQ(property.exchangeKeyState, c.exchange_key);
    EXPECT_EQ(property.signKeyState, c.sign_key);

    int16_t exchange = -1, sign = -1;
    ASSERT_EQ(key_.KeyIsValid(&exchange, &sign), kSwSuccess);
    EXPECT_EQ(exchange, c.valid_exchange);
    EXPECT_EQ(sign, c.valid_sign);
    EXPECT_EQ(reader_->pending(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReadKeyPropertyTest,
    ::testing::Values(
        ReadCase{"AsIssuedWithCardKey", "111100000011", {1, 1, 1, 1, 0, 0, 0, 0}, 0, 0, 1, 1, 1, 1},
        ReadCase{"Exchange512Sign1024", "111100000021", {1, 1, 1, 1, 0, 0, 0, 0}, 0, 0, 2, 1, 2, 1},
        // A 3 is no key state: the record reads 0, KeyIsValid passes the digit on.
        ReadCase{"DigitThreeAtPosition11", "111100000031", {1, 1, 1, 1, 0, 0, 0, 0}, 0, 0, 0, 1, 3, 1},
        // Letters read as 0 everywhere; only a 1 marks a key file.
        ReadCase{"HexLettersReadAsZero", "2a1b0c011ffe", {0, 0, 1, 0, 0, 0, 0, 1}, 1, 0, 0, 0, 0, 0},
        ReadCase{"CertificatesStored", "111111110102", {1, 1, 1, 1, 1, 1, 1, 1}, 0, 1, 0, 2, 0, 2},
        ReadCase{"NinesPassThroughKeyIsValid", "000000002099", {0, 0, 0, 0, 0, 0, 0, 0}, 2, 0, 0, 0, 9, 9}),
    [](const auto& info) { return info.param.name; });

TEST_F(KeyPropertyTest, FailedReadsReportNothing) {
    reader_->Expect("00B09A0006", kSwFileNotFound);
    reader_->Expect("00B09A0501", kSwSecurityNotSatisfied);
    RSA_KEY_PROPERTY property;
    std::memset(&property, 0x5A, sizeof property);
    EXPECT_EQ(key_.Read_RSAKeyProperty(&property), kSwFileNotFound);
    RSA_KEY_PROPERTY zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&property, &zero, sizeof zero), 0);

    int16_t exchange = 7, sign = 8;
    EXPECT_EQ(key_.KeyIsValid(&exchange, &sign), kSwSecurityNotSatisfied);
    EXPECT_EQ(exchange, 7);
    EXPECT_EQ(sign, 8);
    EXPECT_EQ(Status(), kSwSecurityNotSatisfied);
}

struct ModifyCase {
    const char* name;
    std::string on_card;   // the file before (empty: not read)
    const char* value;
    int16_t position, count;
    std::string written;
};
void PrintTo(const ModifyCase& c, std::ostream* os) { *os << c.name; }

class ModifyKeyPropertyTest : public KeyPropertyTest, public ::testing::WithParamInterface<ModifyCase> {};

TEST_P(ModifyKeyPropertyTest, RewritesTheGivenDigits) {
    const ModifyCase& c = GetParam();
    if (!c.on_card.empty()) reader_->Expect("00B09A0006", Hex(c.on_card));
    ExpectKey03Proof();
    reader_->Expect("00D69A0006" + c.written);
    EXPECT_EQ(key_.Modify_RSAKeyProperty(c.value, c.position, c.count), kSwSuccess);
    EXPECT_EQ(reader_->pending(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, ModifyKeyPropertyTest,
    ::testing::Values(
        ModifyCase{"ExchangeKeyState", "111100000000", "1", 11, 1, "111100000010"},
        ModifyCase{"FirstDigit", "011100000000", "1", 1, 1, "111100000000"},
        ModifyCase{"LastDigit", "111100000011", "0", 12, 1, "111100000010"},
        ModifyCase{"SignCertificateCleared", "111100000111", "0", 10, 1, "111100000011"},
        // Only the given count of characters is used.
        ModifyCase{"LongerValueCountOne", "111100000000", "2xyz", 12, 1, "111100000002"},
        ModifyCase{"MiddleRun", "ffffffffffff", "0000", 5, 4, "ffff0000ffff"},
        // All twelve digits: the file is not read first.
        ModifyCase{"WholeFileWithoutReading", "", "111100000000", 1, 12, "111100000000"}),
    [](const auto& info) { return info.param.name; });

// Digits past 12, a value shorter than the count or with a non-hexadecimal character:
// refused with 0 and nothing sent.
TEST_F(KeyPropertyTest, OutOfRangeModificationsAreRefusedBeforeAnythingIsSent) {
    const struct {
        const char* value;
        int16_t position, count;
    } refused[] = {
        {"11", 12, 2}, {"1", 13, 1}, {"1", 0, 1}, {"1", -1, 1}, {"1", 5, 0}, {"1", 5, -3},
        {"1111111111111", 1, 13}, {"1", 11, 2}, {"", 1, 1}, {"g", 11, 1}, {"1 ", 1, 2}, {nullptr, 1, 1},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(key_.Modify_RSAKeyProperty(r.value, r.position, r.count), kStRefused)
            << (r.value ? r.value : "null") << " at " << r.position << " x" << r.count;
        EXPECT_EQ(Status(), kStRefused);
    }
    EXPECT_TRUE(reader_->commands().empty());
}

// A failed read writes nothing; a refused key 03 leaves the file as it was.
TEST_F(KeyPropertyTest, ModificationStopsAtTheFirstRefusal) {
    reader_->Expect("00B09A0006", kSwFileNotFound);
    EXPECT_EQ(key_.Modify_RSAKeyProperty("1", 11, 1), kSwFileNotFound);
    EXPECT_EQ(reader_->commands().size(), 1u);

    reader_->ClearCalls();
    reader_->Expect("00B09A0006", Hex("111100000000"));
    reader_->Expect("0084000008", kChallenge);
    reader_->Then(0x6300);
    EXPECT_EQ(key_.Modify_RSAKeyProperty("1", 11, 1), 0x6300);
    EXPECT_EQ(reader_->commands().size(), 3u);
    EXPECT_EQ(reader_->pending(), 0u);
}

TEST_F(KeyPropertyTest, MissingRecordsAreRefused) {
    EXPECT_EQ(key_.Read_RSAKeyProperty(nullptr), kStRefused);
    int16_t state = 0;
    EXPECT_EQ(key_.KeyIsValid(nullptr, &state), kStRefused);
    EXPECT_EQ(key_.KeyIsValid(&state, nullptr), kStRefused);
    EXPECT_TRUE(reader_->commands().empty());
}

}  // namespace
}  // namespace qx::testing
