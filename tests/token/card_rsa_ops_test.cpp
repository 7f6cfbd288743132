// RSA with the selected key file (80 F2 / F4 / F6 / F8): results checked by plain OpenSSL,
// the refusals, the T=0 answer, and keys that outlive an image reopen.
#include "key_card_fixture.h"
#include "temp_dir.h"

namespace qx::token::testing {
namespace {

using openssl::Reversed;

// Prepended to the SHA-1 digest by SignatureBlock; it is 15 bytes, so a SHA-1 tail is 15 + 20 = 35
// bytes.
const char* const kSha1Prefix = "3021300906052B0E03021A05000414";
// The MD5 counterpart; it is 18 bytes, so with a 16-byte digest the tail is 34 bytes.
const char* const kMd5Prefix = "3020300C06082A864886F70D020505000410";

// 00 01 FF.. 00 DigestInfo digest, k bytes, most significant first.
Bytes SignatureBlock(size_t k, const char* prefix_hex, ByteView digest) {
    const Bytes tail = Cat({FromHex(prefix_hex), digest});
    // The FF run fills whatever the tail and the three fixed bytes leave, so k must be at least
    // tail.size() + 3. For k = 128 with SHA-1 that is 128 - 35 - 3 = 90 FF bytes; for k = 64 with
    // MD5 it is 64 - 34 - 3 = 27.
    return Cat({Bytes{0x00, 0x01}, Bytes(k - tail.size() - 3, 0xFF), Bytes{0x00}, tail});
}

// An operand below any modulus of its size: least significant byte first, top byte 0.
Bytes SmallOperand(size_t k, uint8_t fill) { return Cat({Bytes(k - 1, fill), Bytes{0x00}}); }

class CardRsaOpsTest : public KeyCardTest {};

// The card takes and returns operands least significant byte first, so every exchange with OpenSSL
// goes through Reversed.
TEST_P(CardRsaOpsTest, CardSignaturesVerifyWithOpenSsl) {
    GenerateOnCard();
    const openssl::PkeyPtr public_key = CardPublicKey();
    const Bytes message = FromHex("0102030405060708090A");
    struct Digest {
        const char* name;
        const char* prefix;
    };
    for (const Digest& d : {Digest{"SHA1", kSha1Prefix}, Digest{"MD5", kMd5Prefix}}) {
        const Bytes digest = openssl::Digest(d.name, message);
        const Bytes block = SignatureBlock(k(), d.prefix, digest);
        // The sign and verify steps each select their key file, and both run once per digest, so
        // the selection is made again on every turn of the loop.
        ASSERT_EQ(SelectFile("0005"), 0x9000);
        // The library's form: 80 F2 40 00 k, the block reversed, no Le.
        const Bytes signature = Data(Apdu("80F24000", Reversed(block)));
        ASSERT_EQ(signature.size(), k());
        // PKCS #1 verification by OpenSSL proves that the card applied the private key to exactly
        // the block built here.
        EXPECT_TRUE(openssl::VerifyPkcs1(public_key.get(), d.name, digest, Reversed(signature))) << d.name;
        // Verification on the card gives the block back, in operand order.
        ASSERT_EQ(SelectFile("0004"), 0x9000);
        EXPECT_EQ(Hex(Data(Apdu("80F44000", signature))), Hex(Reversed(block))) << d.name;
    }
}

TEST_P(CardRsaOpsTest, EncryptionIsOpenSslsAndDecryptionInvertsIt) {
    GenerateOnCard();
    const openssl::PkeyPtr public_key = CardPublicKey();
    // The top byte is zero, so the value stays below the modulus and the raw operation is defined.
    const Bytes x = SmallOperand(k(), 0x5C);
    ASSERT_EQ(SelectFile("0004"), 0x9000);
    const Bytes y = Data(Apdu("80F64000", x));
    // The card's 80 F6 with the public key file must equal OpenSSL's unpadded public operation on
    // the same value.
    EXPECT_EQ(Hex(Reversed(y)), Hex(openssl::Rsa(public_key.get(), Reversed(x), true, RSA_NO_PADDING)));

    ASSERT_EQ(SelectFile("0005"), 0x9000);
    // Decrypting with the private key file must recover the operand byte for byte.
    EXPECT_EQ(Hex(Data(Apdu("80F84000", y))), Hex(x));
    // A PKCS #1 v1.5 block made by OpenSSL comes back whole; the host unpads it.
    const Bytes message = FromHex("DEADBEEF00112233");
    const Bytes sealed = openssl::Rsa(public_key.get(), message, true, RSA_PKCS1_PADDING);
    // The card strips no padding, so the whole k-byte block comes back. Its first two bytes are 00
    // 02, and it ends in a 00 separator followed by the 8-byte message, hence the last 9 bytes.
    const Bytes opened = Reversed(Data(Apdu("80F84000", Reversed(sealed))));
    ASSERT_EQ(opened.size(), k());
    EXPECT_EQ(Hex(Bytes(opened.begin(), opened.begin() + 2)), "0002");
    EXPECT_EQ(Hex(Bytes(opened.end() - 9, opened.end())), "00" + Hex(message));
}

TEST_P(CardRsaOpsTest, Refusals) {
    GenerateOnCard();
    ASSERT_EQ(SelectFile("0004"), 0x9000);
    // Read once from the public key file and reused by the cases that send an operand equal to the
    // modulus.
    const Bytes modulus = Data("80D82002" + HexByte(k()));
    const Bytes good = SmallOperand(k(), 0x33);
    // A block length of the key size not under test, so the length check is met with a size the
    // card does support.
    const size_t other_size = k() == 64 ? 128 : 64;  // the block of the other key size
    struct Case {
        std::string what;
        std::string select;  // FID selected first; "ADF1" leaves no current EF
        bool pin;
        Bytes apdu;
        uint16_t sw;
    };
    const Case cases[] = {
        {"sign without the user PIN", "0005", false, Apdu("80F24000", good), 0x6982},
        {"decrypt without the user PIN", "0005", false, Apdu("80F84000", good), 0x6982},
        {"sign with the public key file", "0004", true, Apdu("80F24000", good), 0x6981},
        {"decrypt with the public key file", "0004", true, Apdu("80F84000", good), 0x6981},
        {"verify with the private key file", "0005", true, Apdu("80F44000", good), 0x6981},
        {"encrypt with the private key file", "0005", true, Apdu("80F64000", good), 0x6981},
        {"encrypt with a transparent file", "001A", true, Apdu("80F64000", good), 0x6981},
        {"no current EF", "ADF1", true, Apdu("80F64000", good), 0x6986},
        {"one byte short", "0004", false, Apdu("80F64000", Bytes(good.begin() + 1, good.end())), 0x6700},
        {"one byte long", "0004", false, Apdu("80F64000", Cat({good, Bytes{0}})), 0x6700},
        {"the other size's block", "0005", true, Apdu("80F24000", SmallOperand(other_size, 1)), 0x6700},
        {"operand equal to the modulus", "0004", false, Apdu("80F64000", Reversed(modulus)), 0x6A80},
        {"private operand equal to the modulus", "0005", true, Apdu("80F84000", Reversed(modulus)), 0x6A80},
        {"operand all FF", "0005", true, Apdu("80F24000", Bytes(k(), 0xFF)), 0x6A80},
        {"P1 00", "0004", false, Apdu("80F60000", good), 0x6A86},
        {"P2 01", "0005", true, Apdu("80F24001", good), 0x6A86},
        {"no data", "0004", false, FromHex("80F6400000"), 0x6700},
        {"P3 announcing data that never came", "0004", false, FromHex("80F64000" + HexByte(k())), 0x6700},
        {"class 00", "0004", false, Apdu("00F64000", good), 0x6E00},
    };
    // Each case starts from a reset card, so no PIN proof, running selection or waiting answer
    // leaks from one case to the next.
    for (const Case& c : cases) {
        Reset();
        ASSERT_EQ(Sw("00A4000002ADF1"), 0x9000);
        if (c.pin) {
            ASSERT_EQ(ProveUser(), 0x9000);
        }
        // For "ADF1" no EF is selected, which leaves the DF current and no current EF.
        if (c.select != "ADF1") {
            ASSERT_EQ(SelectFile(c.select), 0x9000) << c.what;
        }
        EXPECT_EQ(io_.Sw(c.apdu), c.sw) << c.what;
    }
    // The container's master right is no substitute for the PIN.
    Reset();
    // The container's master right is held here but no user PIN, and signing must still be refused
    // with 6982.
    ASSERT_EQ(Sw("00A4000002ADF1"), 0x9000);
    ASSERT_EQ(io_.ExternalAuthenticate(0x80, kDefaultCardKey), 0x9000);
    ASSERT_EQ(SelectFile("0005"), 0x9000);
    EXPECT_EQ(io_.Sw(Apdu("80F24000", good)), 0x6982);
}

TEST_P(CardRsaOpsTest, KeyFilesWithoutAUsableKey) {
    // AD F1 gets no key pair at issuance.
    ASSERT_EQ(ProveUser(), 0x9000);
    const Bytes x = SmallOperand(k(), 0x21);
    ASSERT_EQ(SelectFile("0005"), 0x9000);
    // A key file that was never given a key answers 6A88 rather than a security or length error.
    EXPECT_EQ(io_.Sw(Apdu("80F24000", x)), 0x6A88);
    ASSERT_EQ(SelectFile("0004"), 0x9000);
    EXPECT_EQ(io_.Sw(Apdu("80F64000", x)), 0x6A88);

    const openssl::RsaKey& key = ReferenceKey(GetParam());
    // Only the modulus is written first; the public key stays unusable until an exponent follows.
    ASSERT_EQ(io_.Sw(Apdu("80D22002", key.modulus)), 0x9000);
    EXPECT_EQ(io_.Sw(Apdu("80F64000", x)), 0x6A88) << "modulus without exponent";
    ASSERT_EQ(Sw("80D2200104 02000000"), 0x9000);
    EXPECT_EQ(io_.Sw(Apdu("80F64000", x)), 0x6A88) << "even exponent";

    ASSERT_EQ(SelectFile("0005"), 0x9000);
    ASSERT_EQ(io_.Sw(Apdu("80D2A003", key.prime1)), 0x9000);
    ASSERT_EQ(io_.Sw(Apdu("80D2A004", key.prime2)), 0x9000);
    // A private key needs all five components written in P2 slots 03 to 07; with only two of them
    // the operation is refused.
    EXPECT_EQ(io_.Sw(Apdu("80F24000", x)), 0x6A88) << "two components of five";
    ASSERT_EQ(io_.Sw(Apdu("80D2A005", key.crt1)), 0x9000);
    ASSERT_EQ(io_.Sw(Apdu("80D2A006", key.crt2)), 0x9000);
    ASSERT_EQ(io_.Sw(Apdu("80D2A007", key.prime2)), 0x9000);  // not the coefficient
    // Slot 07 holds a value that belongs to no consistent key, so the card checks that the
    // components fit together before it uses them.
    EXPECT_EQ(io_.Sw(Apdu("80F24000", x)), 0x6A88) << "components of no key";
    ASSERT_EQ(io_.Sw(Apdu("80D2A007", key.crt3)), 0x9000);
    // With the right coefficient in slot 07 the same file signs, which shows that the earlier
    // refusals came only from the components.
    EXPECT_EQ(Data(Apdu("80F24000", x)).size(), k());
    // A length that the components of this key size do not have, so the set becomes mixed again.
    const Bytes other_size(k() == 64 ? 64 : 32, 0x77);
    ASSERT_EQ(io_.Sw(Apdu("80D2A007", other_size)), 0x9000);
    EXPECT_EQ(io_.Sw(Apdu("80F24000", x)), 0x6A88) << "components of two sizes";
}

// Without Le the result waits for GET RESPONSE, as on T=0; with Le it comes at once.
TEST_P(CardRsaOpsTest, ResultsWaitForGetResponse) {
    GenerateOnCard();
    ASSERT_EQ(SelectFile("0004"), 0x9000);
    const Bytes x = SmallOperand(k(), 0x42);
    // Without Le the card announces the k-byte result with 61 followed by k and holds the data
    // back.
    EXPECT_EQ(Answer(Hex(Apdu("80F64000", x))), "61" + HexByte(k()));
    const std::string result = Answer("00C00000" + HexByte(k()));
    ASSERT_EQ(result.size(), 2 * k() + 4);
    EXPECT_EQ(result.substr(2 * k()), "9000");
    // The same APDU with Le appended answers directly, and the result is identical because the
    // operation is deterministic.
    EXPECT_EQ(Answer(Hex(Apdu("80F64000", x)) + HexByte(k())), result);
    // GET RESPONSE has nothing left to deliver, since the result with Le was handed over at once.
    EXPECT_EQ(Answer("00C00000" + HexByte(k())), "6985");  // delivered already
}

// Nothing gives a private component back, with every right the card knows held.
TEST_P(CardRsaOpsTest, NoCommandReadsAPrivateComponent) {
    GenerateOnCard();
    ASSERT_EQ(io_.ExternalAuthenticate(0x80, kDefaultCardKey), 0x9000);
    ASSERT_EQ(SelectFile("0005"), 0x9000);
    // READ BINARY at offset 0 with length 40 or 00, READ RECORD, and a READ BINARY that addresses
    // SFI 05 through P1.
    std::vector<std::string> reads = {"00B0000040", "00B0000000", "00B2010440", "00B0850040"};
    for (int n = 1; n <= 8; ++n)
        for (const char* p1 : {"00", "20", "A0"}) reads.push_back("80D8" + std::string(p1) + HexByte(n) + "40");
    for (const std::string& read : reads) {
        const CardResponse r = io_.Exchange(FromHex(read));
        EXPECT_NE(r.sw, 0x9000) << read;
        EXPECT_TRUE(r.data.empty()) << read;
    }
}

// Every parameterized test runs once for a 512-bit key and once for a 1024-bit key.
INSTANTIATE_TEST_SUITE_P(KeySizes, CardRsaOpsTest, ::testing::Values(512u, 1024u),
                         [](const auto& info) { return "Rsa" + std::to_string(info.param); });

// Generated keys are in the image: after a reopen the card signs exactly as before, and no
// cryptographic command commits anything.
TEST(CardRsaOpsImageTest, KeysSurviveAReopenAndOperationsCommitNothing) {
    TempDir dir;
    const auto image = dir.path() / "port-1.qxt";
    // The small profile gives one container, ADF1, and its keys produce 128-byte blocks, which
    // matches the 80 sent as P3 below.
    ASSERT_EQ(CreateImage(image, SmallProfile()), 0x9000);
    const Bytes block = SignatureBlock(128, kSha1Prefix, openssl::Digest("SHA1", FromHex("616263")));
    auto sign = [&](CardIo& io) {
        // The PIN is proved inside the lambda because the reopened token starts without any right.
        EXPECT_EQ(io.ExternalAuthenticate(0x01, PinKey("1234")), 0x9000);
        EXPECT_EQ(io.Sw("00A40000020005"), 0x9000);
        const CardResponse r = io.Exchange(Cat({FromHex("80F2400080"), Reversed(block)}));
        EXPECT_EQ(r.sw, 0x9000);
        return Bytes(r.data.data(), r.data.data() + r.data.size());
    };

    Bytes first;
    {
        std::unique_ptr<VirtualToken> token;
        ASSERT_EQ(VirtualToken::Open(image, &token), 0x9000);
        CardIo io([&](ByteView apdu) { return token->Transmit(apdu); });
        ASSERT_EQ(Issue(io, {}).sw, 0x9000);
        ASSERT_EQ(io.Sw("00A4000002ADF1"), 0x9000);
        ASSERT_EQ(io.ExternalAuthenticate(0x01, PinKey("1234")), 0x9000);
        // ADF1 gets no key pair at issuance, yet the signing below succeeds, so its key comes from
        // this command.
        ASSERT_EQ(io.Sw("80D00405"), 0x9000);
        // Taken after the key exists, so the count compares only the cryptographic commands that
        // follow.
        const uint64_t commits = token->commits();
        first = sign(io);
        ASSERT_EQ(io.Sw("00A40000020004"), 0x9000);
        EXPECT_EQ(io.Sw(Cat({FromHex("80F4400080"), first})), 0x9000);
        EXPECT_EQ(io.Sw(Cat({FromHex("80F6400080"), SmallOperand(128, 1)})), 0x9000);
        EXPECT_EQ(io.Sw("80C2400080"), 0x9000);
        EXPECT_EQ(io.Sw("80C6000008 0001020304050607"), 0x9000);
        EXPECT_EQ(io.Sw("80F0000003 616263"), 0x9000);
        EXPECT_EQ(io.Sw("80F3000020" + std::string(64, '1')), 0x9000);
        // None of the commands since the snapshot may have written to the image.
        EXPECT_EQ(token->commits(), commits);
    }
    std::unique_ptr<VirtualToken> token;
    ASSERT_EQ(VirtualToken::Open(image, &token), 0x9000);
    // Reset before use, so the second signing relies only on what the image kept.
    token->Reset();
    CardIo io([&](ByteView apdu) { return token->Transmit(apdu); });
    ASSERT_EQ(io.Sw("00A4000002ADF1"), 0x9000);
    // PKCS #1 v1.5 signing is deterministic, so an identical signature proves that the same
    // private key came back from the image.
    EXPECT_EQ(Hex(sign(io)), Hex(first));
    ASSERT_EQ(io.Sw("00A40000020004"), 0x9000);
    const CardResponse modulus = io.Exchange(FromHex("80D8200280"));
    ASSERT_EQ(modulus.sw, 0x9000);
    // Built from the modulus read after the reopen, so the verification ties the public key file
    // to the private key used for signing.
    const openssl::PkeyPtr public_key = openssl::PublicKey(modulus.data, FromHex("01000100"));
    EXPECT_TRUE(openssl::VerifyPkcs1(public_key.get(), "SHA1", openssl::Digest("SHA1", FromHex("616263")),
                                     Reversed(first)));
}

}  // namespace
}  // namespace qx::token::testing
