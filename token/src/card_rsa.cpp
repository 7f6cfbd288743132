// RSA key generation (80 D0), key parameters (80 D8 read, 80 D2 store) and the imported
// public key register.
#include "card.h"
#include "card_status.h"

namespace qx::token {
namespace {

constexpr uint8_t kPairP2 = 0x80;
constexpr uint8_t kPair1024 = 0x80;
constexpr uint8_t kPair512 = 0x90;
constexpr uint8_t kSmallKeyBit = 0x20;  // generate into files: P1 + 20 = 512 bits
constexpr uint8_t kOfPair = 0x00;       // 80 D8 00 n: the generate-and-return pair
constexpr uint8_t kImported = 0x00;     // 80 D2 00 n: the imported public key
constexpr uint8_t kPublicFile = 0x20;
constexpr uint8_t kPrivateFile = 0xA0;

}  // namespace

// 80 D0 80 80 / 80 D0 90 80: a 1024 / 512-bit pair kept in RAM for READ KEY PARAMETER;
// needs the user PIN or the MF master right.
// 80 D0 P1 P2: a pair into the public key file with short identifier P1 & 1F and the
// private key file P2 of the current DF; needs the user PIN or the master right over
// that DF (issuance has the MF's, a container rebuild the container's).
Card::Reply Card::Generate(const Command& c) {
    Require(!c.has_data, kSwLength);
    const bool to_ram = c.p2 == kPairP2 && (c.p1 == kPair1024 || c.p1 == kPair512);
    Require(to_ram || ((c.p1 & 0xC0) == 0 && (c.p2 & 0xE0) == 0), kSwP1P2);
    const bool master = to_ram ? security_.MfMaster() : security_.MasterOf(fs_.RequireCurrentDf());
    Require(security_.UserPinProven() || master, kSwSecurity);
    if (to_ram) {
        rsa_.GeneratePair(c.p1 == kPair1024 ? 1024 : 512);
        return {};
    }
    Node& public_file = fs_.BySfi(c.p1 & 0x1F, false);
    Node& private_file = fs_.BySfi(c.p2 & 0x1F, false);
    Require(public_file.kind == FileKind::kRsaPublic && private_file.kind == FileKind::kRsaPrivate,
            kSwIncompatibleFile);
    GenerateIntoFiles(public_file, private_file, (c.p1 & kSmallKeyBit) ? 512 : 1024);
    eeprom_.Touch();
    return {};
}

// 80 D8 00 n Le: parameter n of the generated pair. 80 D8 20 n Le: exponent (1) or
// modulus (2) of the selected public key file. Private components of a key file are
// never readable.
Card::Reply Card::ReadKeyParameter(const Command& c) {
    Require(!c.has_data && c.le.has_value(), kSwLength);
    if (c.p1 == kOfPair) return {SecureBytes(rsa_.PairParameter(c.p2))};
    Require(c.p1 == kPublicFile, kSwP1P2);
    const Node& file = fs_.RequireCurrentEf();
    Require(file.kind == FileKind::kRsaPublic, kSwIncompatibleFile);
    return {SecureBytes(PublicParameter(file, c.p2))};
}

// 80 D2 00 n: the imported public key (RAM). 80 D2 20 n / 80 D2 A0 n: a parameter of
// the selected public / private key file, with the user PIN or the DF's master right.
Card::Reply Card::StoreKeyParameter(const Command& c) {
    Require(c.has_data, kSwLength);
    if (c.p1 == kImported) {
        rsa_.Import(c.p2, c.data);
        return {};
    }
    Require(c.p1 == kPublicFile || c.p1 == kPrivateFile, kSwP1P2);
    Node& file = fs_.RequireCurrentEf();
    const FileKind wanted = c.p1 == kPublicFile ? FileKind::kRsaPublic : FileKind::kRsaPrivate;
    Require(file.kind == wanted, kSwIncompatibleFile);
    Require(security_.UserPinProven() || security_.MasterOf(*file.parent), kSwSecurity);
    StoreParameter(file, c.p2, c.data);
    eeprom_.Touch();
    return {};
}

}  // namespace qx::token
