/*
 * Emulates a card's command processing in memory. Process counts each APDU, parses it and answers
 * GET RESPONSE itself; it routes every other command by CLA and INS through kRoutes to a handler,
 * and turns a thrown SwError into its status word. Answers follow T=0: data from a command without
 * Le wait in pending_ behind a 61xx status, and Deliver splits long answers or reports a wrong Le
 * with 6Cxx. Any other command, and any malformed one, discards pending data. EEPROM changes raise
 * eeprom_.changed, which the owner collects with TakeChanged; Replace swaps in EEPROM from outside
 * and returns RAM state to power-on.
 */
#include "card.h"

#include <array>
#include <exception>

#include "card_status.h"

namespace qx::token {
namespace {

constexpr uint8_t kClaIso = 0x00;
constexpr uint8_t kClaMacPlain = 0x04;
constexpr uint8_t kClaProprietary = 0x80;
constexpr uint8_t kClaSecure = 0x84;
constexpr uint8_t kClaMaker = 0xBF;
constexpr uint8_t kInsGetResponse = 0xC0;

// T=0, direct convention; TB1 = 00 and TC1 = 00 (no programming voltage, no extra
// guard time); historical bytes "QXVTOKEN10": the virtual token, format 1.0.
constexpr std::array<uint8_t, 14> kAtr = {0x3B, 0x6A, 0x00, 0x00, 'Q', 'X', 'V',
                                          'T',  'O',  'K',  'E',  'N', '1', '0'};

// Only the count's low byte is kept, so 256 waiting bytes show as xx00.
uint16_t BytesWaiting(size_t n) { return static_cast<uint16_t>(kSwBytesAvailable | (n & 0xFF)); }

}  // namespace

// Handlers are grouped by subject in card_files.cpp, card_auth.cpp, card_keys.cpp,
// card_rsa.cpp, card_rsa_ops.cpp, card_hash.cpp, card_envelope.cpp and card_cipher.cpp.
const Card::Route Card::kRoutes[] = {
    {kClaIso, 0xA4, &Card::Select, P3::kAsSent},
    {kClaIso, 0xB0, &Card::ReadBinary, P3::kAsSent},
    {kClaIso, 0xD6, &Card::UpdateBinary, P3::kAsSent},
    {kClaIso, 0xB2, &Card::ReadRecord, P3::kAsSent},
    {kClaIso, 0xDC, &Card::UpdateRecord, P3::kAsSent},
    {kClaIso, 0x84, &Card::GetChallenge, P3::kAsSent},
    {kClaIso, 0x82, &Card::ExternalAuthenticate, P3::kAsSent},
    {kClaIso, 0x20, &Card::Verify, P3::kAsSent},
    {kClaProprietary, 0xE0, &Card::CreateFile, P3::kAsSent},
    {kClaProprietary, 0xE4, &Card::DeleteFile, P3::kAsSent},
    {kClaProprietary, 0x5E, &Card::ChangePin, P3::kAsSent},
    {kClaProprietary, 0xD4, &Card::WriteKeyPlain, P3::kAsSent},
    {kClaSecure, 0xD4, &Card::WriteKey, P3::kAsSent},
    {kClaSecure, 0x24, &Card::Unblock, P3::kAsSent},
    {kClaProprietary, 0xD0, &Card::Generate, P3::kAsSent},
    {kClaProprietary, 0xD8, &Card::ReadKeyParameter, P3::kAsSent},
    {kClaProprietary, 0xD2, &Card::StoreKeyParameter, P3::kAsSent},
    {kClaProprietary, 0xF2, &Card::RsaOperation, P3::kIn},
    {kClaProprietary, 0xF8, &Card::RsaOperation, P3::kIn},
    {kClaProprietary, 0xF4, &Card::RsaOperation, P3::kIn},
    {kClaProprietary, 0xF6, &Card::RsaOperation, P3::kIn},
    {kClaProprietary, 0xF0, &Card::Hash, P3::kIn},
    {kClaProprietary, 0xC2, &Card::MakeSessionKey, P3::kAsSent},
    {kClaProprietary, 0xC4, &Card::OpenSessionKey, P3::kIn},
    {kClaProprietary, 0xC6, &Card::EnvelopePiece, P3::kIn},
    {kClaProprietary, 0xF3, &Card::CardCipher, P3::kIn},
    {kClaMaker, 0xC8, &Card::GetInfo, P3::kAsSent},
    {kClaMaker, 0xCE, &Card::ClearDf, P3::kAsSent},
};

// Reset puts the RAM state (selection, security, RSA, crypto, pending data) in its power-on
// condition.
Card::Card(Eeprom eeprom) : eeprom_(std::move(eeprom)), fs_(eeprom_) { Reset(); }

ByteView Card::Atr() { return kAtr; }

ByteView Card::Reset() {
    fs_.ResetSelection();
    security_.Reset();
    rsa_.Reset();
    crypto_.Reset();
    pending_.clear();
    return kAtr;
}

// Reading clears the flag, so each change is reported once.
bool Card::TakeChanged() {
    const bool changed = eeprom_.changed;
    eeprom_.changed = false;
    return changed;
}

void Card::Replace(Eeprom eeprom) {
    eeprom_ = std::move(eeprom);
    // The replaced EEPROM is already what is stored, so it counts as unchanged.
    eeprom_.changed = false;
    Reset();
}

CardResponse Card::Process(ByteView apdu) {
    // Counted before parsing, so malformed APDUs count too.
    ++eeprom_.apdu_count;
    std::optional<Command> parsed = ParseCommand(apdu);
    if (!parsed) {
        pending_.clear();
        return {{}, kSwLength};
    }
    Command& c = *parsed;

    if (c.cla == kClaIso && c.ins == kInsGetResponse) {
        if (c.p1p2() != 0) return {{}, kSwWrongParams};
        if (!c.le || c.has_data) return {{}, kSwLength};
        // GET RESPONSE needs P1 P2 = 0000, an Le and no data, and only works while data are
        // pending.
        if (pending_.empty()) return {{}, kSwConditions};
        SecureBytes waiting = std::move(pending_);
        // Cleared after the move so it is certainly empty; Deliver may refill it with the rest.
        pending_.clear();
        return Deliver(std::move(waiting), *c.le);
    }

    pending_.clear();
    // If the command selected another DF, even by failing, the security and crypto state bound to
    // the old DF is dropped.
    const Node* df_before = fs_.current_df();
    Reply reply;
    try {
        reply = Dispatch(c);
    } catch (const SwError& e) {
        reply = {{}, e.sw};
    } catch (...) {
        reply = {{}, kSwInternal};  // out of memory and the like
    }
    if (fs_.current_df() != df_before) {
        security_.LeaveDf();
        crypto_.LeaveDf();
    }
    return Finish(c, std::move(reply));
}

Card::Reply Card::Dispatch(Command& c) {
    // CLA 04 has its own status, distinct from an unknown CLA.
    if (c.cla == kClaMacPlain) Fail(kSwSmNotSupported);
    if (c.cla != kClaIso && c.cla != kClaProprietary && c.cla != kClaSecure && c.cla != kClaMaker)
        Fail(kSwUnknownCla);
    bool known_ins = false;
    for (const Route& route : kRoutes) {
        if (route.ins != c.ins) continue;
        // An INS known under a different CLA is reported as a wrong CLA, not an unknown INS.
        if (route.cla != c.cla) {
            known_ins = true;
            continue;
        }
        // A kIn command with only P3 parses as Le-only. P3 00 parses as Le 256, which is accepted
        // and cleared as "no data"; any other value is refused.
        if (route.p3 == P3::kIn && !c.has_data && c.le) {
            Require(*c.le == 256, kSwLength);  // P3 00: no data
            c.le.reset();
        }
        return (this->*route.handler)(c);
    }
    Fail(known_ins ? kSwUnknownCla : kSwUnknownIns);
}

CardResponse Card::Finish(const Command& c, Reply reply) {
    // Errors and empty answers carry no data.
    if (reply.sw != kSwSuccess || reply.data.empty()) return {{}, reply.sw};
    if (!c.le) {
        // Data produced by a command without Le wait for GET RESPONSE, as on T=0.
        const size_t n = reply.data.size();
        pending_ = std::move(reply.data);
        return {{}, BytesWaiting(n)};
    }
    return Deliver(std::move(reply.data), *c.le);
}

// Exactly Le bytes: the answer. More: Le bytes now, the rest for GET RESPONSE (61xx).
// Fewer: 6Cxx with the count; the data stay available to GET RESPONSE with that Le.
CardResponse Card::Deliver(SecureBytes data, uint32_t le) {
    // With Le 10: 25 bytes give 10 now and 15 pending (610F); 4 bytes give 6C04 and stay pending,
    // so GET RESPONSE with Le 4 delivers them.
    if (data.size() == le) return {std::move(data), kSwSuccess};
    if (data.size() < le) {
        const auto sw = static_cast<uint16_t>(kSwCorrectLength | data.size());
        pending_ = std::move(data);
        return {{}, sw};
    }
    CardResponse out{SecureBytes(data.view().first(le)), 0};
    pending_ = SecureBytes(data.view().subspan(le));
    out.sw = BytesWaiting(pending_.size());
    return out;
}

}  // namespace qx::token
