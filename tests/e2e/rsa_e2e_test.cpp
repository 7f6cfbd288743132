// Signing, verification, encryption and decryption on the virtual token, through the
// public methods, for a card that does RSA itself ('I') and one that leaves it to the host
// ('G'), with 1024- and 512-bit keys; plain OpenSSL is the other side of every signature
// and every ciphertext block.
#include <gtest/gtest.h>
#include <qxapp/provisioning.h>

#include <string>

#include <qxapp/provisioning.h>

#include "e2e/issued_token.h"
#include "session/capability_flags.h"
#include "token/openssl_check.h"

namespace qx::testing {
namespace {

namespace ossl = qx::token::testing::openssl;

// One test parameter: the card type ('I' does RSA on the card, 'G' on the host) and the modulus
// size in bits, which K() turns into bytes.
struct RsaCase {
    char type;
    unsigned bits;
};
// Lets gtest name a failing case compactly, as "I1024" or "G512", instead of dumping the struct's
// raw bytes.
void PrintTo(const RsaCase& c, std::ostream* os) { *os << c.type << c.bits; }

// Deterministic test data: byte i is (seed * 31 + i * 7) truncated to 8 bits. For seed 1 that
// gives 31, 38, 45, …, so each test gets its own repeatable message.
Bytes Message(size_t n, uint8_t seed) {
    Bytes m(n);
    for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    return m;
}

// Every case gets an issued token of its type and a new container "Alice". The container's
// exchange and signature slots of the case's size both hold the same OpenSSL key pair. So a
// signature from either slot verifies against key_pair_.
class RsaE2eTest : public IssuedTokenTest, public ::testing::WithParamInterface<RsaCase> {
protected:
    void SetUp() override {
        IssuedTokenTest::SetUp();
        if (HasFatalFailure()) return;
        UseIssuedToken(GetParam().type);
        if (HasFatalFailure()) return;
        Connect(key_);
        // One user PIN answer is queued for whichever of the following calls opens the PIN dialog.
        // InstallKey needs the PIN proved before it stores keys.
        ui_->ThenPin(kUserPin);
        ASSERT_EQ(key_.Create_KeyContainer(Text("Alice"), 5), kSwSuccess);
        key_pair_ = ossl::GenerateRsa(GetParam().bits);
        InstallKey();
    }
    void TearDown() override {
        key_.DisConnect();
        IssuedTokenTest::TearDown();
    }
    bool OnCard() const { return GetParam().type == 'I'; }
    // Modulus length in bytes: 128 for 1024-bit keys, 64 for 512-bit keys. It is also the length
    // of every signature and ciphertext block.
    uint32_t K() const { return GetParam().bits / 8; }

    uint16_t Apdu(const std::string& hex) {
        Bytes response;
        return qx::TransmitApdu(key_, Hex(hex), response);
    }
    // Lc is the data size in a single byte, so data longer than 255 bytes cannot be sent this way.
    // Only the status word is returned; the response body is dropped.
    uint16_t Apdu(const std::string& head, const Bytes& data) {
        Bytes command = Hex(head);
        command.push_back(static_cast<uint8_t>(data.size()));
        command.insert(command.end(), data.begin(), data.end());
        Bytes response;
        return qx::TransmitApdu(key_, command, response);
    }

    // The OpenSSL key pair into the container's exchange and signature slots of its size
    // through SavePubkey / SavePrikey (the card's own key files, or blobs in plain files).
    void InstallKey() {
        ASSERT_EQ(key_.VerifyPin(), kSwSuccess);
        // The components are copied into locals so that the PUBLIC_KEY and PRIVATE_KEY below point
        // at buffers living through the loop. The exponent bytes are laid out least significant
        // byte first.
        Bytes m = key_pair_.modulus, e = Hex("0100010000"), p = key_pair_.prime1, q = key_pair_.prime2,
              c1 = key_pair_.crt1, c2 = key_pair_.crt2, c3 = key_pair_.crt3;
        const PUBLIC_KEY pub{GetParam().bits, m.data(), e.data()};
        const PRIVATE_KEY priv{GetParam().bits, m.data(), p.data(), q.data(), c1.data(), c2.data(), c3.data()};
        // The slot numbers depend on key size. For 1024 bits the key goes to types 0 and 2; for
        // 512 bits to 1 and 3. KeyIsValid then reports state 1 for 1024-bit slots and 2 for
        // 512-bit slots.
        const int16_t small = GetParam().bits == 512 ? 1 : 0;
        for (int16_t key_type : {static_cast<int16_t>(0 + small), static_cast<int16_t>(2 + small)}) {
            ASSERT_EQ(key_.SavePubkey(&pub, key_type), kSwSuccess) << key_type;
            ASSERT_EQ(key_.SavePrikey(&priv, key_type), kSwSuccess) << key_type;
        }
        int16_t exchange = 0, sign = 0;
        ASSERT_EQ(key_.KeyIsValid(&exchange, &sign), kSwSuccess);
        ASSERT_EQ(exchange, small + 1);
        ASSERT_EQ(sign, small + 1);
    }

    // A host-RSA card works with the imported public key (its key files are plain files):
    // the one Get_PublicKey reads back.
    void UsePublicKeyOnHost() {
        // The buffers are sized for the largest case, and bits starts at 0 so Get_PublicKey must
        // fill it. Kind 1 reads the signature slot, which holds the same key as the exchange slot.
        // Only the first K() bytes of the modulus are meaningful.
        Bytes modulus(128), exponent(5);
        PUBLIC_KEY pub{0, modulus.data(), exponent.data()};
        ASSERT_EQ(key_.Get_PublicKey(&pub, 1), kSwSuccess);
        ASSERT_EQ(pub.bits, GetParam().bits);
        ASSERT_EQ(Bytes(modulus.begin(), modulus.begin() + K()), key_pair_.modulus);
        // After import, the host-RSA card's VerifySign_* calls check against this key.
        ASSERT_EQ(key_.ImportPubkey(&pub), kSwSuccess);
    }

    CSmart_Key key_;
    ossl::RsaKey key_pair_;
};

TEST_P(RsaE2eTest, DigestSignaturesVerifyWithOpenSsl) {
    const Bytes message = Message(1000, 1);
    for (const char* md : {"SHA1", "MD5"}) {
        SCOPED_TRACE(md);
        Bytes digest(20);
        uint32_t digest_length = 0;
        ASSERT_EQ(std::string(md) == "SHA1" ? key_.SHA1_Compress(message.data(), 1000, digest.data(), &digest_length)
                                            : key_.MD5_Compress(message.data(), 1000, digest.data(), &digest_length),
                  kSwSuccess);
        digest.resize(digest_length);
        ASSERT_EQ(digest, ossl::Digest(md, message));

        for (bool exchange : {false, true}) {
            Bytes signature(K());
            uint32_t length = 0;
            const uint16_t sw = exchange ? key_.DigitalSign_Exchangekey(digest.data(), digest_length, signature.data(), &length)
                                         : key_.DigitalSign_Signkey(digest.data(), digest_length, signature.data(), &length);
            ASSERT_EQ(sw, kSwSuccess) << StatusText(sw);
            ASSERT_EQ(length, K());
            // The token returns signatures least significant byte first, and OpenSSL wants
            // big-endian, hence Reversed.
            EXPECT_TRUE(ossl::VerifyPkcs1(key_pair_.pkey.get(), md, digest, ossl::Reversed(signature)));
        }
    }
}

TEST_P(RsaE2eTest, SignVerifyEncryptDecrypt) {
    const Bytes data = Message(300, 2);
    Bytes signature(3 * 128);
    uint32_t signature_length = 0;
    ASSERT_EQ(key_.DigitalSign_Signkey(data.data(), 300, signature.data(), &signature_length), kSwSuccess);
    // 1024: 127 + 127 + 46; 512: 4 x 63 + 48.
    EXPECT_EQ(signature_length, (GetParam().bits == 1024 ? 3u : 5u) * K());
    signature.resize(signature_length);

    if (!OnCard()) UsePublicKeyOnHost();
    EXPECT_EQ(key_.VerifySign_Signkey(signature.data(), signature_length, data.data(), 300), kSwSuccess);
    EXPECT_EQ(key_.VerifySign_Exchangekey(signature.data(), signature_length, data.data(), 300), kSwSuccess);
    Bytes other = data;
    // Both a flipped bit and a length one short must be refused, not merely fail.
    other[150] ^= 1;
    EXPECT_EQ(key_.VerifySign_Signkey(signature.data(), signature_length, other.data(), 300), kStRefused);
    EXPECT_EQ(key_.VerifySign_Signkey(signature.data(), signature_length, data.data(), 299), kStRefused);

    // Every ciphertext block opens with OpenSSL's raw RSA: raw blocks, then type 3.
    const Bytes message = Message(200, 3);
    Bytes cipher(4 * 128);
    uint32_t cipher_length = 0;
    ASSERT_EQ(key_.RSA_Encrypt(message.data(), 200, cipher.data(), &cipher_length), kSwSuccess);
    // Each non-last block carries K-1 message bytes behind a leading 00, so the count is the
    // ceiling of 200 / (K-1). At 1024 bits: (200 + 126) / 127 = 2 blocks. At 512 bits: (200 + 62)
    // / 63 = 4 blocks.
    const uint32_t blocks = (200 + K() - 2) / (K() - 1);
    ASSERT_EQ(cipher_length, blocks * K());
    Bytes joined;
    for (uint32_t i = 0; i < blocks; ++i) {
        const Bytes opened = ossl::Rsa(key_pair_.pkey.get(),
                                       ossl::Reversed({cipher.data() + i * K(), K()}), false, RSA_NO_PADDING);
        ASSERT_EQ(opened.size(), K());
        // Non-last blocks are 00 followed by data. The last is 00 02, then 0x80 filler, then a 00
        // separator, then the remaining bytes. At 1024 bits, 73 bytes remain, leaving 128 - 3 - 73
        // = 52 filler bytes.
        ASSERT_EQ(opened[0], 0x00);
        if (i + 1 < blocks) {
            joined.insert(joined.end(), opened.begin() + 1, opened.end());
        } else {
            ASSERT_EQ(opened[1], 0x02);
            const size_t last = 200 - joined.size();
            EXPECT_EQ(Bytes(opened.begin() + 2, opened.end() - static_cast<ptrdiff_t>(last) - 1),
                      Bytes(K() - 3 - last, 0x80));
            joined.insert(joined.end(), opened.end() - static_cast<ptrdiff_t>(last), opened.end());
        }
    }
    EXPECT_EQ(joined, message);

    Bytes plain(4 * 128);
    uint32_t plain_length = 0;
    // Decryption must undo the whole chain of blocks back to the 200 original bytes.
    ASSERT_EQ(key_.RSA_Decrypt(cipher.data(), cipher_length, plain.data(), &plain_length), kSwSuccess);
    plain.resize(plain_length);
    EXPECT_EQ(plain, message);
}

// A ciphertext made by OpenSSL in the library's format decrypts; a block of another type
// is refused instead of handed back as plaintext.
TEST_P(RsaE2eTest, DecryptsOpenSslBlocksOfTheFormat) {
    const Bytes message = Message(40, 4);
    // The type-2 block is built by hand in the library's layout. For K = 128 and 40 message bytes,
    // that is 85 filler bytes. The result is encrypted with OpenSSL's raw public operation and
    // reversed into the token's byte order.
    Bytes block{0x00, 0x02};
    block.insert(block.end(), K() - 3 - message.size(), 0x80);
    block.push_back(0x00);
    block.insert(block.end(), message.begin(), message.end());
    const Bytes cipher = ossl::Reversed(ossl::Rsa(key_pair_.pkey.get(), block, true, RSA_NO_PADDING));
    Bytes plain(128);
    uint32_t plain_length = 0;
    ASSERT_EQ(key_.RSA_Decrypt(cipher.data(), K(), plain.data(), &plain_length), kSwSuccess);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + plain_length), message);

    // Only the type byte changes. The decryption must reject the block and report zero plaintext
    // length rather than return the data.
    block[1] = 0x01;
    const Bytes foreign = ossl::Reversed(ossl::Rsa(key_pair_.pkey.get(), block, true, RSA_NO_PADDING));
    ASSERT_EQ(foreign.size(), K());
    EXPECT_EQ(key_.RSA_Decrypt(foreign.data(), K(), plain.data(), &plain_length), kStRefused);
    EXPECT_EQ(plain_length, 0u);
}

// OpenSSL's own PKCS #1 v1.5 signatures verify with the container's key (on a host-RSA
// card: the imported public key); a signature of another digest does not.
TEST_P(RsaE2eTest, OpenSslSignaturesVerify) {
    if (!OnCard()) UsePublicKeyOnHost();
    for (const char* md : {"SHA1", "MD5"}) {
        SCOPED_TRACE(md);
        const Bytes digest = ossl::Digest(md, Message(77, 5));
        // The context applies PKCS #1 v1.5 padding with the named digest, so EVP_PKEY_sign wraps
        // the precomputed digest in its DigestInfo before the private operation.
        ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_pair_.pkey.get(), nullptr));
        Bytes signature(K());
        size_t length = signature.size();
        ASSERT_TRUE(ctx && EVP_PKEY_sign_init(ctx.get()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_get_digestbyname(md)) == 1 &&
                    EVP_PKEY_sign(ctx.get(), signature.data(), &length, digest.data(), digest.size()) == 1);
        const Bytes ours = ossl::Reversed(signature);
        EXPECT_EQ(key_.VerifySign_Signkey(ours.data(), K(), digest.data(), static_cast<uint32_t>(digest.size())),
                  kSwSuccess);
        EXPECT_EQ(key_.VerifySign_Exchangekey(ours.data(), K(), digest.data(), static_cast<uint32_t>(digest.size())),
                  kSwSuccess);
        Bytes other = digest;
        // Changing one bit of the digest must make verification refuse the otherwise valid
        // signature.
        other[0] ^= 0x40;
        EXPECT_EQ(key_.VerifySign_Signkey(ours.data(), K(), other.data(), static_cast<uint32_t>(other.size())),
                  kStRefused);
    }
}

INSTANTIATE_TEST_SUITE_P(Cards, RsaE2eTest,
                         ::testing::Values(RsaCase{'I', 1024}, RsaCase{'I', 512}, RsaCase{'G', 1024},
                                           RsaCase{'G', 512}));

class CardHashE2eTest : public IssuedTokenTest {};

// appfuntest encrypts with the first container's exchange key once it has one; without
// one the import fails and the encryption finds no key.
TEST_F(CardHashE2eTest, AppFunTestEncryptsWithTheFirstContainersKey) {
    // Both token types are tried in one test, each with its own freshly issued token, connection
    // and container.
    for (char type : {'I', 'G'}) {
        SCOPED_TRACE(type);
        UseIssuedToken(type);
        CSmart_Key key;
        Connect(key);
        // Before the first container has an exchange key, appfuntest has nothing to encrypt with
        // and is refused.
        EXPECT_EQ(key.appfuntest(), kStRefused);
        uint8_t id[2] = {};
        ASSERT_EQ(key.Select_KeyContainer(Text("QX CSP"), 6, id), kSwSuccess);
        ui_->ThenPin(kUserPin);
        Bytes modulus(128), exponent(5);
        PUBLIC_KEY pub{0, modulus.data(), exponent.data()};
        // Key type 0 is the 1024-bit exchange slot, which appfuntest then uses.
        ASSERT_EQ(key.GenerateRSAKey_LoadPub(&pub, 0), kSwSuccess);
        EXPECT_EQ(key.appfuntest(), kSwSuccess);
        key.DisConnect();
    }
}

// The card's digests are the published ones, across the piece boundaries.
TEST_F(CardHashE2eTest, CardDigestsEqualOpenSsl) {
    UseIssuedToken('I');
    CSmart_Key key;
    Connect(key);
    // These are process-wide settings. They are assigned here before any digest and left so for
    // whatever runs later in the same process.
    g_SHA1_Mode = 0;
    g_MD5_Mode = 0;
    // The lengths cover empty input, a single byte, and both sides of the 64-byte block size of
    // SHA-1 and MD5. They also include inputs spanning several blocks.
    for (size_t n : {0u, 1u, 63u, 64u, 65u, 128u, 1000u}) {
        SCOPED_TRACE(n);
        const Bytes message = Message(n, 6);
        Bytes digest(20);
        uint32_t length = 0;
        ASSERT_EQ(key.SHA1_Compress(message.data(), static_cast<uint32_t>(n), digest.data(), &length), kSwSuccess);
        EXPECT_EQ(Bytes(digest.begin(), digest.begin() + length), ossl::Digest("SHA1", message));
        ASSERT_EQ(key.MD5_Compress(message.data(), static_cast<uint32_t>(n), digest.data(), &length), kSwSuccess);
        EXPECT_EQ(Bytes(digest.begin(), digest.begin() + length), ossl::Digest("MD5", message));
    }
    key.DisConnect();
}

}  // namespace
}  // namespace qx::testing
