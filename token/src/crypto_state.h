// The card's cryptographic working state (RAM): the running hash of 80 F0 and the
// envelope session of 80 C2 / C4 / C6. Nothing here ever reaches EEPROM.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "platform/maths/maths.h"
#include "common/bytes.h"

namespace qx::token {

inline constexpr size_t kSessionKeySize = 16;  // two-key triple DES
inline constexpr size_t kChainSize = 8;        // one DES block

// The session key of an envelope and where its CBC chain stands. The direction is fixed
// by the command that made the key (C2 enciphers, C4 deciphers) or, for a key given in
// clear (C6 81), by its first piece; pieces in the other direction are refused.
struct EnvelopeSession {
    enum class Direction : uint8_t { kEncipher, kDecipher };

    SecureBytes key;
    std::array<uint8_t, kChainSize> chain{};  // the last cipher block; zero to start
    std::optional<Direction> direction;
};

class CryptoState {
public:
    // Power-on and reset: no hash running, no envelope.
    void Reset() {
        hash_.Clear();
        envelope_.reset();
    }
    // The current DF changed: an envelope belongs to the container whose exchange key made
    // or opened it (and whose rights the PIN proof granted), so it ends there. A running
    // hash carries no right and survives.
    void LeaveDf() { envelope_.reset(); }

    MathDigestStream& hash() { return hash_; }

    // Takes the envelope out of RAM: a piece command puts it back only when it succeeds,
    // so a refused piece ends the envelope. nullopt when there is none.
    std::optional<EnvelopeSession> TakeEnvelope() {
        std::optional<EnvelopeSession> out = std::move(envelope_);
        envelope_.reset();
        return out;
    }
    void KeepEnvelope(EnvelopeSession session) { envelope_ = std::move(session); }
    void EndEnvelope() { envelope_.reset(); }

private:
    MathDigestStream hash_;
    std::optional<EnvelopeSession> envelope_;
};

}  // namespace qx::token
