/// @file provisioning.h
/// Narrow ways in for card-issuing tools. CSmart_Key keeps the full issuance and the raw
/// exchange private; these two functions are the documented doors to them. This header
/// needs C++20 (std::span); smart_key.h declares pointer-and-length forms of both that
/// older code can call.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <qxapp/smart_key.h>

namespace qx {

/// Issues a blank card on a connected key: master file, card master key, internal PIN,
/// administrator and user PIN, key 03, container list and as many key containers as the
/// card's memory allows (ten on a full-size card). The PINs are given as typed (1 to 16
/// bytes each) and transformed like every PIN the library handles; anything else is
/// refused with status 0 before the card is touched. On success the user PIN is cached
/// in the key. Returns the status word of the step that ended the run.
/// The same with pointer and length (declared in smart_key.h, usable from C++11).
inline uint16_t IssueCard(CSmart_Key& key, std::span<const uint8_t> admin_pin,
                          std::span<const uint8_t> user_pin) {
    return IssueCard(key, admin_pin.data(), admin_pin.size(), user_pin.data(), user_pin.size());
}

/// What a card's files say about its issuance.
enum class IssuanceState {
    kBlank,         ///< no master file: ready for IssueCard
    kIssued,        ///< an issuance ran to its end
    kPartlyIssued,  ///< an issuance stopped part way (killed, card pulled, a write refused)
};

/// Reads, without any key, how far the connected card was issued: no master file is
/// blank; issued means the container list exists, its records 1..k name AD F1..AD Fk,
/// no directory for container k+1 exists, and either every record is written or the
/// card has no room for another container (issuance stops exactly there). Anything
/// else is a partial issuance, which IssueCard cannot resume (its CREATE FILE of the
/// master file answers 6A89, or its first authentication 6300 under another key): the
/// card has to be erased; for a virtual token, `qxtool token create --force`.
/// Leaves the master file selected. Returns 0x9000, or the status that stopped the
/// reading (`state` is then not set).
uint16_t InspectIssuance(CSmart_Key& key, IssuanceState* state);

/// Sends one command APDU (4 to 261 bytes, ISO/IEC 7816-4 short form) through the key's
/// exchange, GET RESPONSE included, and returns the card's final status word. The
/// response data (at most 256 bytes) replace the contents of `response`.
/// The same with pointer and length (declared in smart_key.h, usable from C++11).
inline uint16_t TransmitApdu(CSmart_Key& key, std::span<const uint8_t> command,
                             std::vector<uint8_t>& response) {
    return TransmitApdu(key, command.data(), command.size(), response);
}

}  // namespace qx
