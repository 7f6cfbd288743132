// The card's security state (RAM): rights granted at the MF level, rights granted in
// the current DF, and the pending challenge. Keys and PIN counters live in EEPROM (the
// key files); this class only remembers what has been proved since the last reset.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "node.h"
#include "common/bytes.h"

namespace qx::token {

// Security-state bytes as creation bytes and key entries use them.
inline constexpr uint8_t kCondFree = 0x00;
inline constexpr uint8_t kCondUserPinAlias = 0x01;
inline constexpr uint8_t kStateUserPin = 0x11;
inline constexpr uint8_t kStateAdminPin = 0x22;
inline constexpr uint8_t kStateKey03 = 0x33;

inline constexpr size_t kChallengeSize = 8;
using Challenge = std::array<uint8_t, kChallengeSize>;

class SecurityState {
public:
    // Power-on and reset: nothing proved, no challenge.
    void Reset();
    // The current DF changed: rights of the DF left end.
    void LeaveDf() { df_ = {}; }

    // Records a successful proof of a key of the MF level (`mf_level`) or of the current
    // DF: its master key (every right at that level; the MF's covers the whole card), or
    // the security state its entry carries.
    void GrantMaster(bool mf_level) { (mf_level ? mf_ : df_).master = true; }
    void GrantState(bool mf_level, uint8_t state) { (mf_level ? mf_ : df_).Add(state); }

    bool MfMaster() const { return mf_.master; }
    // The master right over `directory`: the MF's, or that directory's own.
    bool MasterOf(const Node& directory) const;
    bool UserPinProven() const;
    bool AdminPinProven() const;
    // Access condition `condition` for a file of `directory` (the current DF):
    // 00 free; 01 / 11 the user PIN; 22 the administrator PIN (both PINs live in the
    // MF, or may be proved in the DF); any other value the key granting that state at
    // the directory's own level. A master right satisfies everything below it.
    bool Allows(uint8_t condition, const Node& directory) const;

    // GET CHALLENGE: a fresh challenge of 4 or 8 bytes replaces any pending one.
    Bytes NewChallenge(size_t length);
    // Consumes the pending challenge; nullopt when none is pending or it is not the
    // 8 bytes that authentication and secure messaging need.
    std::optional<Challenge> TakeChallenge();

private:
    struct Grants {
        bool master = false;
        std::vector<uint8_t> states;
        bool Has(uint8_t state) const;
        void Add(uint8_t state);
    };
    const Grants& LevelOf(const Node& level) const {
        return level.kind == FileKind::kMf ? mf_ : df_;
    }

    Grants mf_;
    Grants df_;
    Bytes challenge_;
};

}  // namespace qx::token
