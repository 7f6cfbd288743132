// Certificates, the CSP information file and envelopes end to end on an issued virtual
// token, with plain OpenSSL as the other side: a self-signed X.509 certificate for the
// container's exchange key stored and read back, envelopes opened with the exchange
// private key and triple DES outside the card, and the key property digits along the way.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <map>
#include <ostream>
#include <utility>
#include <string>

#include <qxapp/provisioning.h>

#include "e2e/issued_token.h"
#include "support/owned_keys.h"
#include "token/openssl_check.h"

namespace qx::testing {
namespace {

namespace ossl = qx::token::testing::openssl;
using X509Ptr = std::unique_ptr<X509, qx::test::Deleter<X509_free>>;

const std::string kContainer = "certs";

// OpenSSL keys are slow to make: one per size and test program.
const ossl::RsaKey& ExchangeKey(unsigned bits) {
    static std::map<unsigned, ossl::RsaKey> keys;
    auto it = keys.find(bits);
    if (it == keys.end()) it = keys.emplace(bits, ossl::GenerateRsa(bits)).first;
    return it->second;
}

// A self-signed certificate for the key, DER.
Bytes SelfSignedCertificate(EVP_PKEY* key) {
    X509Ptr x(X509_new());
    ossl::Check(x && X509_set_version(x.get(), 2) == 1 &&
                    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0x5158) == 1 &&
                    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) &&
                    X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 24 * 3600) &&
                    X509_set_pubkey(x.get(), key) == 1,
                "certificate fields");
    X509_NAME* name = X509_get_subject_name(x.get());
    ossl::Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                           reinterpret_cast<const unsigned char*>("QXapp exchange key"), -1, -1,
                                           0) == 1 &&
                    X509_set_issuer_name(x.get(), name) == 1 && X509_sign(x.get(), key, EVP_sha256()) > 0,
                "certificate signature");
    Bytes der(static_cast<size_t>(i2d_X509(x.get(), nullptr)));
    unsigned char* p = der.data();
    ossl::Check(i2d_X509(x.get(), &p) == static_cast<int>(der.size()), "certificate encoding");
    return der;
}

// The key pair a generation returned, as OpenSSL sees it (d worked out from the primes).
ossl::PkeyPtr KeyOfRecords(const OwnedPublicKey& pub, const OwnedPrivateKey& pri) {
    const auto bn = [](const Bytes& b) { return qx::test::BnPtr(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); };
    Bytes exponent = pub.Exponent();
    while (!exponent.empty() && exponent.back() == 0) exponent.pop_back();
    qx::test::BnPtr n = bn(pri.Modulus()), e = bn(exponent), p = bn(pri.Part(0)), q = bn(pri.Part(1)),
                    dp = bn(pri.Part(2)), dq = bn(pri.Part(3)), qinv = bn(pri.Part(4)), d(BN_new()),
                    phi(BN_new()), p1(BN_dup(p.get())), q1(BN_dup(q.get()));
    qx::test::BnCtxPtr ctx(BN_CTX_new());
    ossl::Check(d && phi && p1 && q1 && BN_sub_word(p1.get(), 1) == 1 && BN_sub_word(q1.get(), 1) == 1 &&
                    BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()) == 1 &&
                    BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get()) != nullptr,
                "private exponent");
    ossl::ParamBldPtr bld(OSSL_PARAM_BLD_new());
    const std::pair<const char*, const BIGNUM*> params[] = {
        {OSSL_PKEY_PARAM_RSA_N, n.get()},           {OSSL_PKEY_PARAM_RSA_E, e.get()},
        {OSSL_PKEY_PARAM_RSA_D, d.get()},           {OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()},     {OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()},  {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()}};
    for (const auto& [name, value] : params) ossl::Check(OSSL_PARAM_BLD_push_BN(bld.get(), name, value) == 1, name);
    ossl::ParamsPtr built(OSSL_PARAM_BLD_to_param(bld.get()));
    qx::test::PkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    ossl::Check(built && pctx && EVP_PKEY_fromdata_init(pctx.get()) == 1 &&
                    EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_KEYPAIR, built.get()) == 1,
                "key pair");
    return ossl::PkeyPtr(raw);
}

Bytes TripleDesCbc(ByteView key, ByteView data, bool encrypt) {
    return ossl::Cipher("DES-EDE-CBC", key, Bytes(8, 0x00), data, encrypt);
}

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 11 + 1);
    return out;
}

class CertificatesE2eTest : public IssuedTokenTest {
protected:
    void SetUp() override {
        IssuedTokenTest::SetUp();
        if (HasFatalFailure()) return;
        UseIssuedToken('I');
        if (HasFatalFailure()) return;
        Connect(key_);
        ui_->ThenPin(kUserPin);
        ASSERT_EQ(key_.Create_KeyContainer(Text(kContainer), Len(kContainer)), kSwSuccess);
        ASSERT_EQ(key_.Select_KeyContainer(Text(kContainer), Len(kContainer), nullptr), kSwSuccess);
    }
    void TearDown() override {
        key_.DisConnect();
        IssuedTokenTest::TearDown();
    }

    // An OpenSSL key stored as the container's exchange key through the library's key
    // parameter commands (the user PIN is proved), and property digit 11 set for its size.
    void LoadExchangeKey(unsigned bits) {
        const ossl::RsaKey& k = ExchangeKey(bits);
        const auto save = [&](int16_t number, const Bytes& value) {
            return (key_.*KeyAccess::Save_KeyPara)(number, value.data(), static_cast<int16_t>(value.size()));
        };
        const uint8_t private_file[2] = {0x00, 0x05}, public_file[2] = {0x00, 0x04};
        ASSERT_EQ(key_.Select_File(private_file), kSwSuccess);
        const Bytes* parts[] = {&k.prime1, &k.prime2, &k.crt1, &k.crt2, &k.crt3};
        for (int16_t i = 0; i < 5; ++i) ASSERT_EQ(save(static_cast<int16_t>(3 + i), *parts[i]), kSwSuccess);
        ASSERT_EQ(key_.Select_File(public_file), kSwSuccess);
        ASSERT_EQ(save(1, Bytes{0x01, 0x00, 0x01, 0x00}), kSwSuccess);
        ASSERT_EQ(save(2, k.modulus), kSwSuccess);
        ASSERT_EQ(key_.Modify_RSAKeyProperty(bits == 1024 ? "1" : "2", 11, 1), kSwSuccess);
    }
    // A pair made by the card into the exchange slot of this size, returned by the library;
    // the key as OpenSSL sees it.
    ossl::PkeyPtr GenerateExchangeKey(unsigned bits) {
        OwnedPublicKey pub;
        OwnedPrivateKey pri;
        EXPECT_EQ(key_.GenerateRSAKey_LoadPubandPri(pub.get(), pri.get(), bits == 1024 ? 0 : 1), kSwSuccess);
        EXPECT_EQ(pri.key.bits, bits);
        return KeyOfRecords(pub, pri);
    }
    // The key property file's six bytes, as twelve digits.
    std::string Property() {
        Bytes response;
        EXPECT_EQ(qx::TransmitApdu(key_, Hex("00B09A0006"), response), kSwSuccess);
        return ToHex(response);
    }
    // CERIsValid's two states, "exchange/signature".
    std::string CertStates() {
        int16_t exchange = -5, sign = -5;
        EXPECT_EQ(key_.CERIsValid(&exchange, &sign), kSwSuccess);
        return std::to_string(exchange) + "/" + std::to_string(sign);
    }
    Bytes ReadEx(uint16_t expected_status = kSwSuccess) {
        Bytes out(2048);
        uint32_t length = 77;
        EXPECT_EQ(key_.Read_CerFileEx(out.data(), &length), expected_status);
        out.resize(length);
        return out;
    }

    CSmart_Key key_;
};

// Create a container, generate its exchange key, store its certificate, seal and open an
// envelope, revoke the certificate: every digit as it should be at each step.
TEST_F(CertificatesE2eTest, CertificateLifeWithItsDigits) {
    EXPECT_EQ(Property(), "111100000011");  // as issuance left container 2
    const ossl::PkeyPtr exchange_key = GenerateExchangeKey(1024);
    ASSERT_TRUE(exchange_key);
    EXPECT_EQ(Property(), "111100000011");
    const Bytes certificate = SelfSignedCertificate(exchange_key.get());
    ASSERT_GT(certificate.size(), 256u);
    ASSERT_EQ(certificate[1], 0x82);

    // Length 0: taken from the certificate's DER header.
    ASSERT_EQ(key_.Update_CerFileEx(certificate.data(), 0), kSwSuccess);
    EXPECT_EQ(Property(), "111100001010");  // digit 9 stored, digit 12 cleared
    EXPECT_EQ(CertStates(), "1/0");
    int16_t exchange = -1, sign = -1;
    ASSERT_EQ(key_.KeyIsValid(&exchange, &sign), kSwSuccess);
    EXPECT_EQ(exchange, 1);
    EXPECT_EQ(sign, 0);

    // Byte-identical, and OpenSSL takes it for the certificate of the card's key.
    const Bytes read = ReadEx();
    ASSERT_EQ(read, certificate);
    const unsigned char* p = read.data();
    X509Ptr parsed(d2i_X509(nullptr, &p, static_cast<long>(read.size())));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(parsed.get()), exchange_key.get()), 1);
    Bytes si(2048);
    uint32_t si_length = 5;
    EXPECT_EQ(key_.Read_CerFileSi(si.data(), &si_length), kStRefused);
    EXPECT_EQ(si_length, 0u);

    // The envelope works with the key the certificate names.
    const Bytes data = Pattern(100, 4);
    Bytes sealed(104), block(128), opened(104);
    uint32_t sealed_length = 0, opened_length = 0;
    ASSERT_EQ(key_.Generate_Envelope(data.data(), 100, sealed.data(), &sealed_length, block.data()), kSwSuccess);
    ASSERT_EQ(key_.Open_Envelope(block.data(), sealed.data(), sealed_length, opened.data(), &opened_length), kSwSuccess);
    EXPECT_EQ(Bytes(opened.begin(), opened.begin() + opened_length), data);

    // Revocation clears digit 9 only; the bytes stay in the file.
    ASSERT_EQ(key_.Revoke_Certicate(0), kSwSuccess);
    EXPECT_EQ(Property(), "111100000010");
    EXPECT_EQ(CertStates(), "0/0");
    EXPECT_EQ(ReadEx(kStRefused), Bytes());
    EXPECT_EQ(key_.Revoke_Certicate(0), kStCertificateAbsent);
    Bytes raw(2048);
    uint32_t raw_length = 0;
    const uint8_t file[2] = {0x00, 0x02};
    ASSERT_EQ(key_.Read_CertificateFile(raw.data(), &raw_length, file), kSwSuccess);
    EXPECT_EQ(Bytes(raw.begin(), raw.begin() + raw_length), certificate);

    // A signature certificate in the same file: digit 10, and digit 11 cleared.
    ASSERT_EQ(key_.Update_CerFileSi(certificate.data(), static_cast<uint32_t>(certificate.size())), kSwSuccess);
    EXPECT_EQ(Property(), "111100000100");
    EXPECT_EQ(CertStates(), "0/1");
    ASSERT_EQ(key_.Del_CerFileSi(), kSwSuccess);
    EXPECT_EQ(Property(), "111100000000");
}

// The file takes exactly 2048 certificate bytes; 2049 are refused and the stored
// certificate is left as it was.
TEST_F(CertificatesE2eTest, Exactly2048BytesFit) {
    Bytes big = Pattern(2048, 7);
    big[0] = 0x30;
    big[1] = 0x82;
    big[2] = 0x07;
    big[3] = 0xFC;
    ASSERT_EQ(key_.Update_CerFileEx(big.data(), 2048), kSwSuccess);
    EXPECT_EQ(ReadEx(), big);

    Bytes bigger = Pattern(2049, 8);
    EXPECT_EQ(key_.Update_CerFileEx(bigger.data(), 2049), kStRefused);
    bigger[0] = 0x30, bigger[1] = 0x82, bigger[2] = 0x07, bigger[3] = 0xFD;
    EXPECT_EQ(key_.Update_CerFileEx(bigger.data(), 0), kStRefused);
    EXPECT_EQ(ReadEx(), big);
}

// GET INFO reports the master file's pool, which a fully issued card has spent: a file
// to be made on demand is refused, and the digit keeps asking for it.
TEST_F(CertificatesE2eTest, OnDemandFileNeedsRoomInThePool) {
    const uint8_t file[2] = {0x00, 0x02};
    ASSERT_EQ(key_.Del_CertificateFile(file), kSwSuccess);
    ASSERT_EQ(key_.Modify_RSAKeyProperty("2", 9, 1), kSwSuccess);
    const Bytes certificate = Pattern(300, 1);
    EXPECT_EQ(key_.Update_CerFileEx(certificate.data(), 300), kSwNotEnoughMemory);
    EXPECT_EQ(Property(), "111100002011");
}

TEST_F(CertificatesE2eTest, CspInformationFile) {
    Bytes out(12, 0xEE);
    uint32_t length = 0;
    ASSERT_EQ(key_.Read_CSPinfoFile(out.data(), &length), kSwSuccess);
    EXPECT_EQ(length, 12u);
    EXPECT_EQ(out, Bytes(12, 0x00));  // issuance writes nothing into it
    const Bytes info = Hex("4142434445");
    ASSERT_EQ(key_.Update_CSPinfoFile(info.data(), 5), kSwSuccess);
    ASSERT_EQ(key_.Read_CSPinfoFile(out.data(), &length), kSwSuccess);
    EXPECT_EQ(ToHex(out), "414243444500000000000000");
    EXPECT_EQ(key_.Update_CSPinfoFile(Bytes(13, 1).data(), 13), kStRefused);
}

// --- Envelopes against plain OpenSSL, for both key sizes -----------------------------------

// An exchange key of each size, generated by the card through the library (the private
// key as GenerateRSAKey_LoadPubandPri returned it) or made by OpenSSL and loaded.
struct EnvelopeKey {
    unsigned bits;
    bool generated;
};
void PrintTo(const EnvelopeKey& k, std::ostream* os) { *os << k.bits << (k.generated ? " generated" : " loaded"); }

class EnvelopesE2eTest : public CertificatesE2eTest, public ::testing::WithParamInterface<EnvelopeKey> {
protected:
    void SetUp() override {
        CertificatesE2eTest::SetUp();
        if (HasFatalFailure()) return;
        if (GetParam().generated) {
            generated_ = GenerateExchangeKey(GetParam().bits);
            ASSERT_TRUE(generated_);
        } else {
            LoadExchangeKey(GetParam().bits);
        }
        ASSERT_EQ(Property().substr(10, 1), GetParam().bits == 1024 ? "1" : "2");
    }
    EVP_PKEY* exchange_key() const { return GetParam().generated ? generated_.get() : ExchangeKey(GetParam().bits).pkey.get(); }
    size_t k() const { return GetParam().bits / 8; }
    // The session key inside a key block: the first k bytes reversed are an ordinary
    // PKCS #1 v1.5 encryption; the rest of the 128 bytes are zero.
    Bytes SessionKey(const Bytes& block) {
        EXPECT_EQ(Bytes(block.begin() + static_cast<ptrdiff_t>(k()), block.end()), Bytes(128 - k(), 0x00));
        return ossl::Rsa(exchange_key(), ossl::Reversed(ByteView(block).first(k())), false, RSA_PKCS1_PADDING);
    }

    ossl::PkeyPtr generated_;
};

TEST_P(EnvelopesE2eTest, SealedEnvelopesOpenWithOpenSsl) {
    for (size_t n : {size_t{100}, size_t{144}, size_t{8}, size_t{500}}) {
        const Bytes data = Pattern(n, static_cast<uint8_t>(n));
        const size_t padded_length = (n + 7) / 8 * 8;
        Bytes sealed(padded_length), block(128);
        uint32_t length = 0;
        ASSERT_EQ(key_.Generate_Envelope(data.data(), static_cast<uint32_t>(n), sealed.data(), &length, block.data()),
                  kSwSuccess);
        ASSERT_EQ(length, padded_length) << n;
        const Bytes session_key = SessionKey(block);
        ASSERT_EQ(session_key.size(), 16u) << n;
        Bytes padded = data;
        padded.resize(padded_length, 0x00);
        EXPECT_EQ(TripleDesCbc(session_key, sealed, false), padded) << n;

        Bytes opened(padded_length);
        ASSERT_EQ(key_.Open_Envelope(block.data(), sealed.data(), length, opened.data(), &length), kSwSuccess);
        EXPECT_EQ(Bytes(opened.begin(), opened.begin() + length), data) << n;
    }
}

// An envelope made by OpenSSL alone opens on the card.
TEST_P(EnvelopesE2eTest, OpensAnEnvelopeSealedByOpenSsl) {
    const Bytes session_key = Pattern(16, 0x40);
    const Bytes data = Pattern(150, 3);
    Bytes padded = data;
    padded.resize(152, 0x00);
    const Bytes sealed = TripleDesCbc(session_key, padded, true);
    Bytes block = ossl::Reversed(ossl::Rsa(exchange_key(), session_key, true, RSA_PKCS1_PADDING));
    block.resize(128, 0x00);
    Bytes opened(152);
    uint32_t length = 0;
    ASSERT_EQ(key_.Open_Envelope(block.data(), sealed.data(), 152, opened.data(), &length), kSwSuccess);
    EXPECT_EQ(Bytes(opened.begin(), opened.begin() + length), data);
}

// Documented format behaviour: zeros at the end of the data do not survive.
TEST_P(EnvelopesE2eTest, TrailingZerosAreLost) {
    Bytes data = Pattern(100, 5);
    data.insert(data.end(), {0x00, 0x00, 0x00});
    Bytes sealed(104), block(128), opened(104);
    uint32_t length = 0;
    ASSERT_EQ(key_.Generate_Envelope(data.data(), 103, sealed.data(), &length, block.data()), kSwSuccess);
    ASSERT_EQ(key_.Open_Envelope(block.data(), sealed.data(), length, opened.data(), &length), kSwSuccess);
    EXPECT_EQ(length, 100u);
    EXPECT_EQ(Bytes(opened.begin(), opened.begin() + 100), Bytes(data.begin(), data.begin() + 100));
}

INSTANTIATE_TEST_SUITE_P(Keys, EnvelopesE2eTest,
                         ::testing::Values(EnvelopeKey{1024, true}, EnvelopeKey{512, true}, EnvelopeKey{1024, false},
                                           EnvelopeKey{512, false}));

}  // namespace
}  // namespace qx::testing
