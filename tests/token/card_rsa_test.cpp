// RSA key generation, key parameters and the imported key register.
#include "card_fixture.h"

namespace qx::token::testing {
namespace {

// Fixture for the RSA tests: each test starts on an issued card with DF ADF1 selected. Its helpers
// read a response's data while checking for 9000, prove the user PIN key (reference 01), and reach
// a file node in the card's EEPROM tree.
class CardRsaTest : public CardTest {
protected:
    void SetUp() override {
        IssueCard();
        // Key files 0004 and 0005 and the short identifiers used below resolve inside ADF1, so it
        // must be current before any test runs.
        ASSERT_EQ(Sw("00A4000002ADF1"), 0x9000);
    }
    // Uses EXPECT rather than ASSERT, so a failing read still returns its data and the test goes
    // on. The APDU is added to the failure message, and only the data field is returned, without
    // the status word.
    Bytes Read(const std::string& apdu) {
        const CardResponse r = io_.Raw(FromHex(apdu));
        EXPECT_EQ(r.sw, 0x9000) << apdu;
        return Bytes(r.data.data(), r.data.data() + r.data.size());
    }
    uint16_t ProveUser() { return io_.ExternalAuthenticate(0x01, PinKey("1234")); }
    // Searches only the MF's direct children for ADF1 and then that DF's children. The reference
    // points into the card's live EEPROM, so it reflects every later command; a missing file
    // throws.
    Node& File(uint16_t fid) {
        for (auto& df : card_->eeprom().mf->children)
            if (df->fid == 0xADF1)
                for (auto& f : df->children)
                    if (f->fid == fid) return *f;
        throw std::runtime_error("no such file");
    }
};

// A public key and private components work together: m -> m^e -> m.
void ExpectWorkingPair(ByteView exponent, ByteView modulus, const std::array<Bytes, 5>& parts) {
    // The size in bits comes from the modulus length, so a 64-byte modulus gives 512 and a
    // 128-byte one gives 1024.
    const uint32_t bits = static_cast<uint32_t>(modulus.size() * 8);
    Bytes e(exponent.begin(), exponent.end()), n(modulus.begin(), modulus.end());
    // The key structs hold raw pointers, so they point into these local buffers, which live until
    // the function returns.
    std::array<Bytes, 5> c = parts;
    PUBLIC_KEY pub{bits, n.data(), e.data()};
    PRIVATE_KEY priv{bits, n.data(), c[0].data(), c[1].data(), c[2].data(), c[3].data(), c[4].data()};
    // At least a 512-bit modulus is required before the message is built.
    ASSERT_GE(modulus.size(), 64u);
    // Least significant byte first: a top byte of 0 keeps m below n.
    Bytes m(modulus.size() - 1, 0x5A);
    m.push_back(0x00);
    // a and b start as the output capacity. After the public operation, a holds the length
    // produced, which is then passed as the private operation's input length.
    Bytes sealed(modulus.size()), opened(modulus.size());
    uint32_t a = static_cast<uint32_t>(sealed.size()), b = a;
    ASSERT_EQ(MathRsaPublic(sealed.data(), &a, m.data(), static_cast<uint32_t>(m.size()), &pub), 0u);
    ASSERT_EQ(MathRsaPrivate(opened.data(), &b, sealed.data(), a, &priv), 0u);
    // Checks that the public operation changed m, so the round trip below is not passing
    // trivially.
    EXPECT_NE(sealed, m);
    EXPECT_EQ(opened, m);
}

TEST_F(CardRsaTest, GenerateAndReturnKeepsAPairForReadKeyParameter) {
    // Generation is refused with 6982 until the user PIN key has been proved.
    EXPECT_EQ(Sw("80D09080"), 0x6982);
    ASSERT_EQ(ProveUser(), 0x9000);
    EXPECT_EQ(Sw("80D0908000"), 0x9000);  // a stray Le is harmless
    // After P1 90, the modulus is 64 bytes (Le 40 reads it; Le 80 gets 6C40 below). P1 80 at the
    // end of the test gives 128 bytes.
    ASSERT_EQ(Sw("80D09080"), 0x9000);
    // P1 00 reads the generated pair. P2 01 is the exponent, 65537 in four bytes, least
    // significant first.
    const Bytes e = Read("80D8000104");
    EXPECT_EQ(Hex(e), "01000100");
    const Bytes n = Read("80D8000240");
    std::array<Bytes, 5> parts;
    // P2 03 to 07 read the five private components at 0x20 bytes each, half the modulus. For i =
    // 2, P2 is "05".
    for (int i = 0; i < 5; ++i) parts[i] = Read("80D800" + Hex(Bytes{uint8_t(3 + i)}) + "20");
    ExpectWorkingPair(e, n, parts);
    // Asking for more than the 64-byte modulus gets 6C40, which names the exact length.
    EXPECT_EQ(Sw("80D8000280"), 0x6C40);
    // P2 08 lies past the five components.
    EXPECT_EQ(Sw("80D8000820"), 0x6A86);

    // Generating again replaces the pair, now with a 128-byte modulus and 64-byte components.
    ASSERT_EQ(Sw("80D08080"), 0x9000);
    EXPECT_EQ(Read("80D8000280").size(), 128u);
    EXPECT_EQ(Read("80D8000740").size(), 64u);
    Reset();
    EXPECT_EQ(Sw("80D8000104"), 0x6985);  // the pair lived in RAM
}

TEST_F(CardRsaTest, GenerateIntoKeyFilesByShortIdentifier) {
    // P1 names the public key file by short identifier (04) and P2 the private one (05); without
    // the user PIN proof this is refused.
    EXPECT_EQ(Sw("80D00405"), 0x6982);
    ASSERT_EQ(ProveUser(), 0x9000);
    EXPECT_EQ(Sw("80D02405"), 0x9000);  // 512 bits into the 1024-bit files
    // Reads with P1 20 address the currently selected key file, so the public file is selected
    // first.
    ASSERT_EQ(Sw("00A40000020004"), 0x9000);
    EXPECT_EQ(Answer("80D8200104"), "010001009000");
    EXPECT_EQ(Read("80D8200240").size(), 64u);
    EXPECT_EQ(Sw("80D8200280"), 0x6C40);
    std::array<Bytes, 5> parts;
    // The card never hands these out (see the 6A86 below), so the test takes them from the file
    // node's rsa slots 2 to 6.
    for (int i = 0; i < 5; ++i) parts[i] = Bytes(File(0x0005).rsa[2 + i].view().begin(), File(0x0005).rsa[2 + i].view().end());
    ExpectWorkingPair(Read("80D8200104"), Read("80D8200240"), parts);

    // Without the 0x20 bit in P1, the same files get a 1024-bit pair, replacing the 512-bit one.
    ASSERT_EQ(Sw("80D00405"), 0x9000);
    EXPECT_EQ(Read("80D8200280").size(), 128u);
    EXPECT_EQ(Sw("80D8200320"), 0x6A86);   // private components never leave a key file
    ASSERT_EQ(Sw("00A40000020005"), 0x9000);
    // A public-key read from the selected private key file is refused.
    EXPECT_EQ(Sw("80D8200104"), 0x6981);

    EXPECT_EQ(Sw("80D01A05"), 0x6981);     // 001A is a transparent file
    EXPECT_EQ(Sw("80D0041A"), 0x6981);
    EXPECT_EQ(Sw("80D00504"), 0x6981);     // public and private swapped
    // No file with short identifier 06 exists.
    EXPECT_EQ(Sw("80D00605"), 0x6A82);
    EXPECT_EQ(Sw("80D04405"), 0x6A86);
    // Generation takes no command data; a body with Lc is refused, unlike the bare Le accepted
    // earlier.
    EXPECT_EQ(Sw("80D004050100"), 0x6700);
}

TEST_F(CardRsaTest, KeyFilesOfTheSmallSetHoldOnly512BitKeys) {
    // Deleting and recreating files needs the DF's master right (key reference 80).
    ASSERT_EQ(io_.ExternalAuthenticate(0x80, kDefaultCardKey), 0x9000);
    ASSERT_EQ(Sw("80E4000002 0004"), 0x9000);
    ASSERT_EQ(Sw("80E4000002 0005"), 0x9000);
    // Both key files are recreated with the shorter creation data shown, too small for 1024-bit
    // material.
    ASSERT_EQ(Sw("80E000100E 0004 01 0000000000000000000000"), 0x9000);
    ASSERT_EQ(Sw("80E000110A 0005 01 00000000000000"), 0x9000);
    ASSERT_EQ(ProveUser(), 0x9000);
    // A 1024-bit pair does not fit and gets 6A84, while 512 bits still fits.
    EXPECT_EQ(Sw("80D00405"), 0x6A84);
    EXPECT_EQ(Sw("80D02405"), 0x9000);
    ASSERT_EQ(Sw("00A40000020004"), 0x9000);
    // A 128-byte modulus does not fit the smaller public file.
    EXPECT_EQ(Sw("80D2200280" + std::string(256, 'C')), 0x6A84);
    ASSERT_EQ(Sw("00A40000020005"), 0x9000);
    // A 64-byte component does not fit the smaller private file either.
    EXPECT_EQ(Sw("80D2A00340" + std::string(128, 'C')), 0x6A84);
}

TEST_F(CardRsaTest, ParametersAreStoredIntoTheSelectedKeyFile) {
    // 256 hex digits, so a 128-byte modulus.
    const std::string modulus = "C1" + std::string(254, '7');
    ASSERT_EQ(Sw("00A40000020004"), 0x9000);
    EXPECT_EQ(Sw("80D2200280" + modulus), 0x6982);
    ASSERT_EQ(io_.ExternalAuthenticate(0x80, kDefaultCardKey), 0x9000);  // the DF's master right
    EXPECT_EQ(Sw("80D2200280" + modulus), 0x9000);
    // With P1 20, P2 01 writes the exponent and P2 02 the modulus of the selected public key file.
    EXPECT_EQ(Sw("80D2200104 01000100"), 0x9000);
    EXPECT_EQ(Answer("80D8200280"), modulus + "9000");
    // The exponent must be exactly four bytes, and a 16-byte modulus is refused as well.
    EXPECT_EQ(Sw("80D2200103 010001"), 0x6700);
    EXPECT_EQ(Sw("80D2200210" + std::string(32, '1')), 0x6700);
    // Private components cannot go into a public file under P1 20.
    EXPECT_EQ(Sw("80D2200304 01000100"), 0x6A86);
    EXPECT_EQ(Sw("80D2A00340" + std::string(128, '1')), 0x6981);  // not a private key file

    ASSERT_EQ(Sw("00A40000020005"), 0x9000);
    // P1 A0 with P2 03 to 07 writes the five private components, 64 bytes each. For n = 5, the
    // header is "80D2A00540".
    for (int n = 3; n <= 7; ++n) EXPECT_EQ(Sw("80D2A0" + Hex(Bytes{uint8_t(n)}) + "40" + std::string(128, '3')), 0x9000);
    EXPECT_EQ(Sw("80D2A00840" + std::string(128, '3')), 0x6A86);
    EXPECT_EQ(Sw("80D2A00314" + std::string(40, '3')), 0x6700);
    EXPECT_EQ(Sw("80D2200104 01000100"), 0x6981);
    // P1 B0 is not an accepted value.
    EXPECT_EQ(Sw("80D2B00104 01000100"), 0x6A86);
    // 0002 is not an RSA key file, so a public parameter write into it gets 6981.
    ASSERT_EQ(Sw("00A40000020002"), 0x9000);
    EXPECT_EQ(Sw("80D2200104 01000100"), 0x6981);
}

TEST_F(CardRsaTest, ImportedPublicKeyRegister) {
    // P1 00 writes into the imported public key register. It needs no authentication and no
    // selected file, and takes a 4-byte exponent and a 64- or 128-byte modulus.
    EXPECT_EQ(Sw("80D2000104 01000100"), 0x9000);
    EXPECT_EQ(Sw("80D2000240" + std::string(128, '9')), 0x9000);
    EXPECT_EQ(Sw("80D2000280" + std::string(256, '9')), 0x9000);
    EXPECT_EQ(Sw("80D2000210" + std::string(32, '9')), 0x6700);
    EXPECT_EQ(Sw("80D2000304 01000100"), 0x6A86);
}

}  // namespace
}  // namespace qx::token::testing
