// RSA with the selected key file: 80 F2 (sign) and 80 F8 (decrypt) with the private key,
// 80 F4 (verify) and 80 F6 (encrypt) with the public key. The card does raw RSA only: the
// host pads and unpads, so signing and decrypting are the same operation, as are verifying
// and encrypting.
#include "card.h"
#include "card_status.h"

namespace qx::token {
namespace {

// 80 INS 40 00 Lc operand: the only form; the operand and the answer are k bytes, least
// significant byte first.
constexpr uint16_t kOperationP1P2 = 0x4000;
constexpr uint8_t kInsSign = 0xF2;
constexpr uint8_t kInsDecrypt = 0xF8;

}  // namespace

const Node& Card::SelectedKeyFile(FileKind kind) {
    const Node& file = fs_.RequireCurrentEf();
    Require(file.kind == kind, kSwIncompatibleFile);
    // Whatever the file's creation bytes say: a private key works for its PIN holder only.
    if (kind == FileKind::kRsaPrivate) Require(security_.UserPinProven(), kSwSecurity);
    return file;
}

Card::Reply Card::RsaOperation(const Command& c) {
    Require(c.p1p2() == kOperationP1P2, kSwP1P2);
    Require(c.has_data, kSwLength);
    const bool private_key = c.ins == kInsSign || c.ins == kInsDecrypt;
    return {RsaWithKeyFile(SelectedKeyFile(private_key ? FileKind::kRsaPrivate : FileKind::kRsaPublic), c.data)};
}

}  // namespace qx::token
