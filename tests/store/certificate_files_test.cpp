// Certificate files at the APDU level, against a scripted card that keeps the file and
// the key property: the block layout of writes and reads, lengths from the DER header,
// what is refused before anything is sent, the property digits of the Ex and Si families,
// and CERIsValid's digit table.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "store/cert_card.h"
#include "support/reader_fixture.h"

namespace qx::testing {
namespace {

const uint8_t kFile0002[2] = {0x00, 0x02};

// A certificate-shaped byte string of n bytes: a DER SEQUENCE header (long form, two
// length bytes) announcing n, then a pattern.
Bytes Certificate(size_t n) {
    Bytes c(n);
    for (size_t i = 0; i < n; ++i) c[i] = static_cast<uint8_t>(i * 7 + 3);
    c[0] = 0x30;
    c[1] = 0x82;
    c[2] = static_cast<uint8_t>((n - 4) >> 8);
    c[3] = static_cast<uint8_t>(n - 4);
    return c;
}

std::string Hex4(size_t v) {
    char s[5];
    std::snprintf(s, sizeof s, "%04X", static_cast<unsigned>(v));
    return s;
}

// UPDATE BINARY of the header and the 128-byte blocks of a certificate of `total` bytes.
std::vector<std::string> WriteBlocks(const Bytes& c, size_t total) {
    std::vector<std::string> out = {"00D6000002" + Hex4(total)};
    for (size_t at = 0; at < total; at += 128) {
        const size_t n = std::min<size_t>(128, total - at);
        out.push_back("00D6" + Hex4(2 + at) + ToHex(Bytes{static_cast<uint8_t>(n)}) +
                      ToHex(ByteView(c).subspan(at, n)));
    }
    return out;
}

std::vector<std::string> ReadBlocks(size_t total) {
    std::vector<std::string> out = {"00B0000002"};
    for (size_t at = 0; at < total; at += 128)
        out.push_back("00B0" + Hex4(2 + at) + ToHex(Bytes{static_cast<uint8_t>(std::min<size_t>(128, total - at))}));
    return out;
}

// Modify_RSAKeyProperty: read, key 03, write the six bytes.
std::vector<std::string> SetProperty(const std::string& after) {
    std::vector<std::string> out = {"00B09A0006"};
    for (const auto& p : Proof("83")) out.push_back(p);
    out.push_back("00D69A0006" + after);
    return out;
}

std::vector<std::string> Cat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class CertificateFilesTest : public ScriptedReaderTest {
protected:
    void SetUp() override {
        ScriptedReaderTest::SetUp();
        ConnectCard(key_);
        card_ = std::make_shared<CertCard>();
        reader_->Otherwise([card = card_](ByteView c) { return (*card)(c); });
    }
    // The card's property, as twelve upper-case digits.
    std::string Property() const { return ToHex(card_->property); }
    void SetPropertyDigits(const std::string& digits) { card_->property = Hex(digits); }
    // What the card holds in file 0002 after the header: the first n bytes.
    Bytes Stored(size_t n) const { return Bytes(card_->file.begin() + 2, card_->file.begin() + 2 + static_cast<ptrdiff_t>(n)); }
    void Store(const Bytes& c) {
        card_->file[0] = static_cast<uint8_t>(c.size() >> 8);
        card_->file[1] = static_cast<uint8_t>(c.size());
        std::copy(c.begin(), c.end(), card_->file.begin() + 2);
    }
    uint16_t Status() { return key_.*KeyAccess::m_Status; }

    CSmart_Key key_;
    std::shared_ptr<CertCard> card_;
};

// --- Writing: block layout and the length ----------------------------------------------

struct WriteCase {
    const char* name;
    size_t size;          // bytes of the certificate
    uint32_t given;       // length argument (0: from the header)
    Bytes header;         // replaces the certificate's first bytes
    size_t stored;        // the length the file receives
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class CertificateWriteTest : public CertificateFilesTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(CertificateWriteTest, HeaderThenBlocksOf128ThenTheRest) {
    const WriteCase& w = GetParam();
    Bytes c = Certificate(w.size);
    std::copy(w.header.begin(), w.header.end(), c.begin());
    ASSERT_EQ(key_.Update_CertificateFile(c.data(), w.given, kFile0002), kSwSuccess);
    EXPECT_EQ(reader_->command_hex(), Cat({Proof("83"), {"00A40000020002"}, WriteBlocks(c, w.stored)}));
    EXPECT_EQ(Stored(w.stored), Bytes(c.begin(), c.begin() + static_cast<ptrdiff_t>(w.stored)));

    reader_->ClearCalls();
    Bytes out(2049, 0xEE);
    uint32_t length = 1;
    ASSERT_EQ(key_.Read_CertificateFile(out.data(), &length, kFile0002), kSwSuccess);
    EXPECT_EQ(reader_->command_hex(), Cat({{"00A40000020002"}, ReadBlocks(w.stored)}));
    ASSERT_EQ(length, w.stored);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + length), Bytes(c.begin(), c.begin() + length));
    EXPECT_EQ(out[length], 0xEE);  // nothing beyond the certificate
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, CertificateWriteTest,
    ::testing::Values(
        // 01 2C, blocks at offsets 0002 and 0082, 44 bytes at 0102.
        WriteCase{"Given300", 300, 300, {}, 300},
        WriteCase{"Given256NoRemainder", 256, 256, {}, 256},
        // 30 82 01 2C announces 0x12C content bytes after a 4-byte header.
        WriteCase{"FromLongHeader", 304, 0, Hex("3082012C"), 304},
        WriteCase{"FromOneByteLongHeader", 203, 0, Hex("3081C8"), 203},
        WriteCase{"FromShortHeader", 129, 0, Hex("307F"), 129},
        // Bytes that are not a DER SEQUENCE are stored as given.
        WriteCase{"OpaqueBytes", 300, 300, Hex("0405"), 300},
        WriteCase{"Exactly2048", 2048, 2048, {}, 2048},
        WriteCase{"Exactly2048FromHeader", 2048, 0, {}, 2048}));

struct RefusedCase {
    const char* name;
    size_t size;
    uint32_t given;
    Bytes header;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class CertificateRefusedTest : public CertificateFilesTest, public ::testing::WithParamInterface<RefusedCase> {};

// Nothing reaches the card, for any family: the file keeps what it held.
TEST_P(CertificateRefusedTest, BeforeAnythingIsSent) {
    const RefusedCase& r = GetParam();
    Bytes c = Certificate(r.size);
    std::copy(r.header.begin(), r.header.end(), c.begin());
    const Bytes old = Certificate(200);
    Store(old);
    EXPECT_EQ(key_.Update_CertificateFile(c.data(), r.given, kFile0002), kStRefused);
    EXPECT_EQ(key_.Update_CerFileEx(c.data(), r.given), kStRefused);
    EXPECT_EQ(key_.Update_CerFileSi(c.data(), r.given), kStRefused);
    EXPECT_EQ(Status(), kStRefused);
    EXPECT_TRUE(reader_->command_hex().empty());
    EXPECT_EQ(Stored(200), old);
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, CertificateRefusedTest,
    ::testing::Values(
        RefusedCase{"Given2049", 2049, 2049, Hex("0405")},
        RefusedCase{"HeaderSays2049", 2049, 0, {}},
        RefusedCase{"HeaderSays65535", 300, 0, Hex("3082FFFB")},
        RefusedCase{"IndefiniteLength", 300, 0, Hex("3080")},
        RefusedCase{"ThreeLengthBytes", 300, 0, Hex("3083000128")},
        // A certificate cut short, or one with foreign bytes after it.
        RefusedCase{"HeaderSaysMoreThanGiven", 300, 300, Hex("3082012C")},
        RefusedCase{"HeaderSaysLessThanGiven", 300, 300, Hex("30820100")},
        RefusedCase{"HeaderLongerThanGiven", 300, 3, Hex("3082")}));

TEST_F(CertificateFilesTest, NoCertificateIsRefused) {
    EXPECT_EQ(key_.Update_CerFileEx(nullptr, 300), kStRefused);
    EXPECT_EQ(key_.Update_CertificateFile(Certificate(300).data(), 300, nullptr), kStRefused);
    EXPECT_TRUE(reader_->command_hex().empty());
}

// A failed header write ends the update: the blocks would sit under a stale length.
TEST_F(CertificateFilesTest, FailedHeaderEndsTheUpdate) {
    card_->refuse["00D6000002"] = 0x6581;
    const Bytes c = Certificate(300);
    EXPECT_EQ(key_.Update_CerFileEx(c.data(), 300), 0x6581);
    EXPECT_EQ(reader_->command_hex().back(), "00D6000002012C");
    EXPECT_EQ(Property(), "111100000011");
}

TEST_F(CertificateFilesTest, FailedBlockEndsTheUpdateWithItsStatus) {
    card_->refuse["00D6008280"] = 0x6581;
    const Bytes c = Certificate(300);
    EXPECT_EQ(key_.Update_CerFileEx(c.data(), 300), 0x6581);
    EXPECT_EQ(reader_->command_hex().back().substr(0, 10), "00D6008280");
    EXPECT_EQ(Property(), "111100000011");
}

// --- The Ex and Si families: property digits ---------------------------------------------

TEST_F(CertificateFilesTest, ExchangeUpdateMarksDigit9AndClearsTheSignatureKeyState) {
    const Bytes c = Certificate(300);
    ASSERT_EQ(key_.Update_CerFileEx(c.data(), 0), kSwSuccess);
    EXPECT_EQ(reader_->command_hex(),
              Cat({{"00B09A0006"}, Proof("83"), {"00A40000020002"}, WriteBlocks(c, 300),
                   SetProperty("111100001011"), SetProperty("111100001010")}));
    EXPECT_EQ(Property(), "111100001010");
}

TEST_F(CertificateFilesTest, SignatureUpdateMarksDigit10AndClearsTheExchangeKeyState) {
    const Bytes c = Certificate(256);
    ASSERT_EQ(key_.Update_CerFileSi(c.data(), 256), kSwSuccess);
    EXPECT_EQ(Property(), "111100000101");
    uint32_t length = 0;
    Bytes out(2048);
    EXPECT_EQ(key_.Read_CerFileEx(out.data(), &length), kStRefused);
    ASSERT_EQ(key_.Read_CerFileSi(out.data(), &length), kSwSuccess);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + length), c);
}

// Digit 2 asks for the file first: it is created (container master key), the digit goes
// to 0, then the certificate is written and the digit becomes 1.
TEST_F(CertificateFilesTest, DigitTwoCreatesTheFileFirst) {
    card_->file_exists = false;
    SetPropertyDigits("111100002011");
    const Bytes c = Certificate(140);
    ASSERT_EQ(key_.Update_CerFileEx(c.data(), 140), kSwSuccess);
    EXPECT_EQ(reader_->command_hex(),
              Cat({{"00B09A0006", "BFC800000F", "00B09A0006"}, Proof("80"), {"80E000030D00020802000000000000000000"},
                   SetProperty("111100000011"), Proof("83"), {"00A40000020002"},
                   WriteBlocks(c, 140), SetProperty("111100001011"), SetProperty("111100001010")}));
    EXPECT_TRUE(card_->file_exists);
}

TEST_F(CertificateFilesTest, CreateNeedsDigitTwoAndRoom) {
    EXPECT_EQ(key_.Create_CerFileEx(0), kStRefused);  // digit 9 is 0
    EXPECT_EQ(reader_->command_hex(), (std::vector<std::string>{"BFC800000F", "00B09A0006"}));

    // Too little room is the card's "not enough memory", not a success that made nothing;
    // an update that needed the file stops there.
    reader_->ClearCalls();
    SetPropertyDigits("111100000211");
    card_->file_exists = false;
    card_->free_memory = 2065;
    EXPECT_EQ(key_.Create_CerFileSi(0), kSwNotEnoughMemory);
    EXPECT_EQ(reader_->command_hex(), (std::vector<std::string>{"BFC800000F"}));
    const Bytes c = Certificate(300);
    EXPECT_EQ(key_.Update_CerFileSi(c.data(), 300), kSwNotEnoughMemory);
    EXPECT_EQ(Property(), "111100000211");

    card_->free_memory = 2066;
    ASSERT_EQ(key_.Create_CerFileSi(0), kSwSuccess);
    EXPECT_TRUE(card_->file_exists);
    EXPECT_EQ(Property(), "111100000011");
}

TEST_F(CertificateFilesTest, GenericCreateAndDeleteNameTheFile) {
    card_->file_exists = false;
    ASSERT_EQ(key_.Create_CertificateFile(kFile0002, 0), kSwSuccess);
    ASSERT_EQ(key_.Del_CertificateFile(kFile0002), kSwSuccess);
    EXPECT_EQ(reader_->command_hex(),
              Cat({{"BFC800000F"}, Proof("80"), {"80E000030D00020802000000000000000000"}, Proof("80"),
                   {"80E40000020002"}}));
    EXPECT_FALSE(card_->file_exists);
    EXPECT_EQ(Property(), "111100000011");
}

// Delete in the Ex and Si families deletes no file: it clears the digits.
TEST_F(CertificateFilesTest, FamilyDeleteClearsDigitsAndKeepsTheBytes) {
    const Bytes c = Certificate(300);
    Store(c);
    SetPropertyDigits("111100001111");
    ASSERT_EQ(key_.Del_CerFileEx(), kSwSuccess);
    EXPECT_EQ(Property(), "111100000101");
    ASSERT_EQ(key_.Del_CerFileSi(), kSwSuccess);
    EXPECT_EQ(Property(), "111100000000");
    EXPECT_TRUE(card_->file_exists);
    EXPECT_EQ(Stored(300), c);
}

// A digit that could not be written ends the pair: the second is not reported as the
// outcome of both.
TEST_F(CertificateFilesTest, FirstDigitFailureStopsTheSecond) {
    SetPropertyDigits("111100001111");
    card_->refuse["00D69A0006"] = 0x6581;
    EXPECT_EQ(key_.Del_CerFileEx(), 0x6581);
    EXPECT_EQ(reader_->command_hex(), Cat({SetProperty("111100000111")}));
}

// --- Reading ------------------------------------------------------------------------------

TEST_F(CertificateFilesTest, ReadIsRefusedUnlessTheDigitSaysStored) {
    Store(Certificate(300));
    for (const char* digits : {"111100000011", "111100002011", "111100000111"}) {
        SetPropertyDigits(digits);
        reader_->ClearCalls();
        Bytes out(2048, 0xEE);
        uint32_t length = 77;
        EXPECT_EQ(key_.Read_CerFileEx(out.data(), &length), kStRefused) << digits;
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(out, Bytes(2048, 0xEE));
        EXPECT_EQ(reader_->command_hex(), (std::vector<std::string>{"00B09A0006"}));
    }
    // Digit 10 speaks for the signature family alone.
    SetPropertyDigits("111100001011");
    Bytes out(2048);
    uint32_t length = 77;
    EXPECT_EQ(key_.Read_CerFileSi(out.data(), &length), kStRefused);
    EXPECT_EQ(length, 0u);
}

TEST_F(CertificateFilesTest, StoredLengthOver2048IsRefusedBeforeCopying) {
    SetPropertyDigits("111100001011");
    card_->file[0] = 0x08;
    card_->file[1] = 0x01;  // 2049
    Bytes out(2048, 0xEE);
    uint32_t length = 77;
    EXPECT_EQ(key_.Read_CerFileEx(out.data(), &length), kStCertificateDamaged);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(out, Bytes(2048, 0xEE));
    EXPECT_EQ(reader_->command_hex(), (std::vector<std::string>{"00B09A0006", "00A40000020002", "00B0000002"}));
}

// A block that cannot be read ends the read: no certificate with a hole is reported.
TEST_F(CertificateFilesTest, FailedBlockEndsTheRead) {
    SetPropertyDigits("111100001011");
    Store(Certificate(300));
    card_->refuse["00B0008280"] = 0x6581;
    Bytes out(2048);
    uint32_t length = 77;
    EXPECT_EQ(key_.Read_CerFileEx(out.data(), &length), 0x6581);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(reader_->command_hex(),
              (std::vector<std::string>{"00B09A0006", "00A40000020002", "00B0000002", "00B0000280", "00B0008280"}));
}

// --- Revocation and CERIsValid ---------------------------------------------------------------

TEST_F(CertificateFilesTest, RevokeClearsAStoredCertificatesDigit) {
    const Bytes c = Certificate(300);
    Store(c);
    SetPropertyDigits("111100001011");
    EXPECT_EQ(key_.Revoke_Certicate(1), kStCertificateAbsent);
    ASSERT_EQ(key_.Revoke_Certicate(0), kSwSuccess);
    EXPECT_EQ(Property(), "111100000011");
    EXPECT_EQ(key_.Revoke_Certicate(0), kStCertificateAbsent);
    EXPECT_EQ(Stored(300), c);

    reader_->ClearCalls();
    EXPECT_EQ(key_.Revoke_Certicate(2), kStRefused);
    EXPECT_EQ(key_.Revoke_Certicate(-1), kStRefused);
    EXPECT_TRUE(reader_->command_hex().empty());
}

struct ValidCase {
    const char* byte4;
    int16_t exchange, sign;
};

TEST_F(CertificateFilesTest, CerIsValidReadsDigits9And10) {
    const ValidCase cases[] = {{"12", 1, 2}, {"10", 1, 0}, {"00", 0, 0}, {"21", 2, 1},
                               {"a1", 0, 1}, {"2f", 2, 0}, {"99", 9, 9}};
    for (const auto& v : cases) {
        SetPropertyDigits(std::string("11110000") + v.byte4 + "11");
        reader_->ClearCalls();
        int16_t exchange = -7, sign = -7;
        ASSERT_EQ(key_.CERIsValid(&exchange, &sign), kSwSuccess) << v.byte4;
        EXPECT_EQ(exchange, v.exchange) << v.byte4;
        EXPECT_EQ(sign, v.sign) << v.byte4;
        EXPECT_EQ(reader_->command_hex(), (std::vector<std::string>{"00B09A0401"}));
    }
    card_->refuse["00B09A0401"] = 0x6A82;
    int16_t exchange = 5, sign = 5;
    EXPECT_EQ(key_.CERIsValid(&exchange, &sign), kSwFileNotFound);
    EXPECT_EQ(exchange, -1);
    EXPECT_EQ(sign, -1);
}

}  // namespace
}  // namespace qx::testing
