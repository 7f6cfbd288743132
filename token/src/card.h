// The card: one APDU in, one answer out. Commands are routed through a table from
// CLA/INS to a handler; a handler returns data (and 9000, or a counted failure such as
// 63Cx) or throws SwError. One function applies Le and keeps what does not fit for
// GET RESPONSE, like a T=0 card.
#pragma once

#include <cstdint>

#include <qxtoken/token.h>

#include "card_status.h"
#include "command.h"
#include "crypto_state.h"
#include "eeprom.h"
#include "file_system.h"
#include "rsa_keys.h"
#include "security_state.h"
#include "common/bytes.h"

namespace qx::token {

class Card {
public:
    explicit Card(Eeprom eeprom);
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    // Power-on and warm reset alike: RAM is cleared and the ATR returned.
    ByteView Reset();
    static ByteView Atr();

    CardResponse Process(ByteView apdu);

    const Eeprom& eeprom() const { return eeprom_; }
    Eeprom& eeprom() { return eeprom_; }
    // True (once) when a command changed EEPROM since the last call.
    bool TakeChanged();
    // Replaces the whole EEPROM (after a failed commit: back to what is on disk) and
    // resets, as after a tear.
    void Replace(Eeprom eeprom);

private:
    struct Reply {
        SecureBytes data;
        uint16_t sw = kSwSuccess;
    };
    using Handler = Reply (Card::*)(const Command&);
    // kIn: the command only ever sends data, so, as on T=0, a lone fifth byte is Lc, not
    // Le: `80 F0 00 00 00` carries an empty message (and P3 xx without data is 6700).
    enum class P3 : uint8_t { kAsSent, kIn };
    struct Route {
        uint8_t cla;
        uint8_t ins;
        Handler handler;
        P3 p3;
    };
    static const Route kRoutes[];

    Reply Dispatch(Command& c);
    CardResponse Deliver(SecureBytes data, uint32_t le);
    CardResponse Finish(const Command& c, Reply reply);

    // Files (card_files.cpp).
    Reply Select(const Command& c);
    Reply ReadBinary(const Command& c);
    Reply UpdateBinary(const Command& c);
    Reply ReadRecord(const Command& c);
    Reply UpdateRecord(const Command& c);
    Reply CreateFile(const Command& c);
    Reply DeleteFile(const Command& c);
    Reply ClearDf(const Command& c);
    Reply GetInfo(const Command& c);
    Node& BinaryTarget(const Command& c, uint32_t& offset);
    Node& RecordTarget(const Command& c);

    // Authentication and PINs (card_auth.cpp).
    Reply GetChallenge(const Command& c);
    Reply ExternalAuthenticate(const Command& c);
    Reply Verify(const Command& c);
    Reply ChangePin(const Command& c);
    Reply ProvePin(KeyEntry& entry, ByteView pin);

    // Keys under secure messaging (card_keys.cpp).
    Reply WriteKeyPlain(const Command& c);
    Reply WriteKey(const Command& c);
    Reply Unblock(const Command& c);
    KeyEntry& UserPinEntry();

    // RSA (card_rsa.cpp).
    Reply Generate(const Command& c);
    Reply ReadKeyParameter(const Command& c);
    Reply StoreKeyParameter(const Command& c);

    // RSA with the selected key file (card_rsa_ops.cpp).
    Reply RsaOperation(const Command& c);
    // The current EF if it is an RSA key file of `kind` (6986, 6981); for a private key
    // also the user PIN (6982).
    const Node& SelectedKeyFile(FileKind kind);

    // Hashing (card_hash.cpp).
    Reply Hash(const Command& c);
    Reply HashStep(const Command& c);

    // Envelopes (card_envelope.cpp).
    Reply MakeSessionKey(const Command& c);
    Reply OpenSessionKey(const Command& c);
    Reply EnvelopePiece(const Command& c);

    // The card's own block cipher (card_cipher.cpp).
    Reply CardCipher(const Command& c);

    Eeprom eeprom_;
    FileSystem fs_;
    SecurityState security_;
    RsaState rsa_;
    CryptoState crypto_;
    SecureBytes pending_;  // answer data waiting for GET RESPONSE
};

}  // namespace qx::token
