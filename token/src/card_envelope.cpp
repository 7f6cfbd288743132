// Digital envelopes. A session key (two-key triple DES) is made on the card and leaves it
// only RSA-wrapped under the selected exchange public key (80 C2), or is recovered from
// such a key block with the private key (80 C4), or is given in clear (80 C6 81 00). Data
// pieces are then enciphered or deciphered under it (80 C6 00 00|01), triple DES CBC
// chained across pieces from a zero IV.
//
// Key block: 128 bytes, least significant byte first: the RSA result of the PKCS #1 v1.5
// type 2 block 00 02 PS(non-zero random) 00 key(16). For a 512-bit key the 64-byte result
// is followed by 64 zero bytes (the same number in this byte order), so the block has one
// size whatever the key.
#include "card.h"
#include "card_status.h"

namespace qx::token {
namespace {

constexpr uint8_t kWrapP1 = 0x40;           // 80 C2 40 alg 80
constexpr uint8_t kAlgTripleDesCbc = 0x00;  // the only algorithm byte
constexpr uint8_t kPieceP1 = 0x00;          // 80 C6 00 00|01 Lc piece
constexpr uint8_t kKeyInClearP1 = 0x81;     // 80 C6 81 00 10 key
constexpr size_t kKeyBlockSize = 128;
constexpr size_t kMaxPiece = 256;

// 00 02 PS 00 key, k bytes, most significant first.
SecureBytes Type2Block(ByteView key, size_t k) {
    SecureBytes block(k);
    block[1] = 0x02;
    uint8_t* ps = block.data() + 2;
    const size_t ps_length = k - 3 - key.size();
    Require(MathRandomBytes(static_cast<uint32_t>(ps_length), ps) == kSwSuccess, kSwInternal);
    for (size_t i = 0; i < ps_length; ++i)
        while (ps[i] == 0) Require(MathRandomBytes(1, ps + i) == kSwSuccess, kSwInternal);
    std::copy(key.begin(), key.end(), block.data() + k - key.size());
    return block;
}

// The session key from a type 2 block given least significant byte first, or 6A80. Only a
// 16-byte key is accepted: the separator must sit right before it.
SecureBytes SessionKeyOf(const SecureBytes& operand) {
    const size_t k = operand.size();
    const auto b = [&](size_t i) { return operand[k - 1 - i]; };  // B[i], big-endian
    bool ok = b(0) == 0x00 && b(1) == 0x02 && b(k - kSessionKeySize - 1) == 0x00;
    for (size_t i = 2; i < k - kSessionKeySize - 1; ++i) ok = ok && b(i) != 0x00;
    Require(ok, kSwData);
    SecureBytes key(kSessionKeySize);
    for (size_t i = 0; i < kSessionKeySize; ++i) key[i] = b(k - kSessionKeySize + i);
    return key;
}

}  // namespace

// 80 C2 40 alg 80: a fresh session key, answered as a key block under the selected public
// key file. The envelope then enciphers.
Card::Reply Card::MakeSessionKey(const Command& c) {
    crypto_.EndEnvelope();
    Require(c.p1 == kWrapP1 && c.p2 == kAlgTripleDesCbc, kSwP1P2);
    Require(!c.has_data && c.le == kKeyBlockSize, kSwLength);
    const Node& file = SelectedKeyFile(FileKind::kRsaPublic);
    const size_t k = KeyLength(file);

    SecureBytes key(kSessionKeySize);
    Require(MathRandomBytes(kSessionKeySize, key.data()) == kSwSuccess, kSwInternal);
    const SecureBytes block = Type2Block(key, k);
    SecureBytes operand(k);
    std::reverse_copy(block.view().begin(), block.view().end(), operand.data());
    SecureBytes wrapped = RsaWithKeyFile(file, operand);
    wrapped.resize(kKeyBlockSize, 0x00);

    crypto_.KeepEnvelope({std::move(key), {}, EnvelopeSession::Direction::kEncipher});
    return {std::move(wrapped)};
}

// 80 C4 00 alg 80 block: the session key from a key block, with the selected private key
// file and the user PIN. The envelope then deciphers.
Card::Reply Card::OpenSessionKey(const Command& c) {
    crypto_.EndEnvelope();
    Require(c.p1 == 0x00 && c.p2 == kAlgTripleDesCbc, kSwP1P2);
    Require(c.has_data, kSwLength);
    const Node& file = SelectedKeyFile(FileKind::kRsaPrivate);
    const size_t k = KeyLength(file);
    Require(c.data.size() == kKeyBlockSize, kSwLength);
    for (size_t i = k; i < kKeyBlockSize; ++i) Require(c.data[i] == 0x00, kSwData);

    const SecureBytes plain = RsaWithKeyFile(file, c.data.first(k));
    crypto_.KeepEnvelope({SessionKeyOf(plain), {}, EnvelopeSession::Direction::kDecipher});
    return {};
}

// 80 C6 00 00|01 Lc piece: encipher (00) or decipher (01) a piece, a multiple of 8 bytes,
// continuing the chain. 80 C6 81 00 10 key: a session key given in clear, a new chain.
Card::Reply Card::EnvelopePiece(const Command& c) {
    // Taken out first: any refusal below ends the envelope (a piece missing from the
    // middle of a chain could never be made good).
    std::optional<EnvelopeSession> session = crypto_.TakeEnvelope();
    if (c.p1 == kKeyInClearP1) {
        Require(c.p2 == 0x00, kSwP1P2);
        Require(c.data.size() == kSessionKeySize, kSwLength);
        crypto_.KeepEnvelope({SecureBytes(c.data), {}, std::nullopt});
        return {};
    }
    Require(c.p1 == kPieceP1 && c.p2 <= 0x01, kSwP1P2);
    Require(session.has_value(), kSwConditions);
    const size_t n = c.data.size();
    Require(n > 0 && n % kChainSize == 0 && n <= kMaxPiece, kSwLength);
    const auto direction =
        c.p2 == 0x00 ? EnvelopeSession::Direction::kEncipher : EnvelopeSession::Direction::kDecipher;
    Require(!session->direction || *session->direction == direction, kSwConditions);

    SecureBytes input(ByteView(session->chain));
    input.append(c.data);
    SecureBytes output(n);
    auto length = static_cast<uint32_t>(n);
    const bool encipher = direction == EnvelopeSession::Direction::kEncipher;
    const auto run = encipher ? MathTripleDesEncrypt : MathTripleDesDecrypt;
    Require(run(input.data(), static_cast<uint32_t>(input.size()), session->key.data(),
                kSessionKeySize, 1, output.data(), &length) == kSwSuccess &&
                length == n,
            kSwInternal);
    const ByteView last_block = (encipher ? output.view() : c.data).last(kChainSize);
    std::copy(last_block.begin(), last_block.end(), session->chain.begin());
    session->direction = direction;
    crypto_.KeepEnvelope(std::move(*session));
    return {std::move(output)};
}

}  // namespace qx::token
