/*
 * Holds what has been proved since reset, in an MF-level grant set and a current-DF grant set,
 * plus one pending challenge. Allows checks master rights first, accepts the PIN conditions at
 * either level, and looks any other state up only at the directory's own level. TakeChallenge
 * hands a challenge out once.
 */
#include "security_state.h"

#include <algorithm>

#include "card_status.h"
#include "platform/maths/maths.h"

namespace qx::token {

bool SecurityState::Grants::Has(uint8_t state) const {
    return std::find(states.begin(), states.end(), state) != states.end();
}

void SecurityState::Grants::Add(uint8_t state) {
    // Free access is never stored, and a state granted twice is kept only once.
    if (state != kCondFree && !Has(state)) states.push_back(state);
}

void SecurityState::Reset() {
    mf_ = {};
    df_ = {};
    challenge_.clear();
}

bool SecurityState::MasterOf(const Node& directory) const {
    return mf_.master || (directory.kind == FileKind::kDf && df_.master);
}

bool SecurityState::UserPinProven() const {
    return mf_.Has(kStateUserPin) || df_.Has(kStateUserPin);
}

bool SecurityState::AdminPinProven() const {
    return mf_.Has(kStateAdminPin) || df_.Has(kStateAdminPin);
}

bool SecurityState::Allows(uint8_t condition, const Node& directory) const {
    if (condition == kCondFree || MasterOf(directory)) return true;
    if (condition == kCondUserPinAlias || condition == kStateUserPin) return UserPinProven();
    if (condition == kStateAdminPin) return AdminPinProven();
    return LevelOf(directory).Has(condition);
}

Bytes SecurityState::NewChallenge(size_t length) {
    Bytes challenge(length);
    Require(MathRandomBytes(static_cast<uint32_t>(length), challenge.data()) == kSwSuccess,
            kSwInternal);
    challenge_ = challenge;
    return challenge;
}

std::optional<Challenge> SecurityState::TakeChallenge() {
    Bytes pending;
    // Swapping empties challenge_ first, so a challenge is used up even when its size is then
    // rejected.
    pending.swap(challenge_);
    if (pending.size() != kChallengeSize) return std::nullopt;
    Challenge out;
    std::copy(pending.begin(), pending.end(), out.begin());
    return out;
}

}  // namespace qx::token
