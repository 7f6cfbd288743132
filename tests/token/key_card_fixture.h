// An issued card with container AD F1 selected, for the commands that work with its RSA
// key files (0004 public, 0005 private), parameterised by key size.
#pragma once

#include <map>

#include "card_fixture.h"
#include "openssl_check.h"

namespace qx::token::testing {

// OpenSSL keys are slow to make: one per size and test program.
inline const openssl::RsaKey& ReferenceKey(unsigned bits) {
    static std::map<unsigned, openssl::RsaKey> keys;
    auto it = keys.find(bits);
    if (it == keys.end()) it = keys.emplace(bits, openssl::GenerateRsa(bits)).first;
    return it->second;
}

inline std::string HexByte(size_t b) { return Hex(Bytes{static_cast<uint8_t>(b)}); }

class KeyCardTest : public CardTest, public ::testing::WithParamInterface<unsigned> {
protected:
    void SetUp() override {
        IssueCard();
        ASSERT_EQ(Sw("00A4000002ADF1"), 0x9000);
    }
    size_t k() const { return GetParam() / 8; }
    uint16_t ProveUser() { return io_.ExternalAuthenticate(0x01, PinKey("1234")); }
    uint16_t SelectFile(const std::string& fid) { return Sw("00A4000002" + fid); }

    // The data of a command that must succeed (61xx fetched as the library does).
    Bytes Data(ByteView apdu) {
        const CardResponse r = io_.Exchange(apdu);
        EXPECT_EQ(r.sw, 0x9000) << Hex(apdu).substr(0, 10);
        return Bytes(r.data.data(), r.data.data() + r.data.size());
    }
    Bytes Data(const std::string& hex) { return Data(FromHex(hex)); }
    // 80 INS P1 P2 Lc data.
    static Bytes Apdu(const std::string& header4, ByteView data) {
        return Cat({FromHex(header4 + HexByte(data.size() & 0xFF)), data});
    }

    // A key pair of the card's own making in 0004 / 0005 (user PIN proved).
    void GenerateOnCard() {
        ASSERT_EQ(ProveUser(), 0x9000);
        ASSERT_EQ(Sw(GetParam() == 512 ? "80D02405" : "80D00405"), 0x9000);
    }
    // An OpenSSL key stored into 0004 / 0005 as the library's key import does (user PIN
    // proved); 0004 stays selected.
    void LoadReferenceKey() {
        const openssl::RsaKey& key = ReferenceKey(GetParam());
        ASSERT_EQ(ProveUser(), 0x9000);
        ASSERT_EQ(SelectFile("0005"), 0x9000);
        const Bytes* parts[] = {&key.prime1, &key.prime2, &key.crt1, &key.crt2, &key.crt3};
        for (size_t i = 0; i < 5; ++i) ASSERT_EQ(io_.Sw(Apdu("80D2A0" + HexByte(3 + i), *parts[i])), 0x9000);
        ASSERT_EQ(SelectFile("0004"), 0x9000);
        ASSERT_EQ(Sw("80D2200104 01000100"), 0x9000);
        ASSERT_EQ(io_.Sw(Apdu("80D22002", key.modulus)), 0x9000);
    }
    // The public key of 0004 as OpenSSL sees it, read back from the card.
    openssl::PkeyPtr CardPublicKey() {
        EXPECT_EQ(SelectFile("0004"), 0x9000);
        const Bytes exponent = Data("80D8200104");
        const Bytes modulus = Data("80D82002" + HexByte(k()));
        return openssl::PublicKey(modulus, exponent);
    }
};

}  // namespace qx::token::testing
