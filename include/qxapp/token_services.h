/// @file token_services.h
/// Doors for clients that hold PINs and RSA operands themselves, as a PKCS#11 module does:
/// no dialog is shown, PINs come as typed, and the private-key operation is raw so that the
/// client builds (and checks) its own PKCS #1 blocks.
#pragma once

#include <cstdint>
#include <span>

#include <qxapp/smart_key.h>

namespace qx {

/// Proves the user PIN as typed (1 to 16 bytes, transformed like every PIN), with the
/// same commands as Verify_MPin, and on success keeps it as the key's PIN cache, so that
/// later operations that need the PIN do not ask for it. The card's answer is returned
/// unchanged: 63Cx with the tries left, 6983 when blocked. A failed proof leaves the cache
/// empty. Anything but 1 to 16 bytes is refused with 0 before the card is touched.
uint16_t LoginUser(CSmart_Key& key, std::span<const uint8_t> pin);

/// Proves the administrator PIN as typed (1 to 16 bytes) by external authentication under
/// its PIN key. The cache is not touched. Statuses as LoginUser.
uint16_t ProveAdminPin(CSmart_Key& key, std::span<const uint8_t> pin);

/// Wipes the key's PIN cache (the card keeps what was proved until its next reset).
void ForgetUserPin(CSmart_Key& key);

/// The raw RSA private-key operation of the selected container's key of `kind` (0 the
/// exchange key, 1 the signature key): result = operand^d mod n, both exactly K bytes
/// (the key's modulus length, 128 or 64), least significant byte first like every RSA
/// block of the library. The user PIN is proved first (from the cache); on cards of type
/// H or I the card computes with its private key file (80 F2), on others the host with
/// the stored key blob. Refused with 0 before the PIN is proved: no key of that kind, an
/// operand or result of another length. An operand not below the modulus is refused by
/// the card or the maths layer. `result` is written only on success.
uint16_t PrivateKeyOperation(CSmart_Key& key, int16_t kind, std::span<const uint8_t> operand,
                             std::span<uint8_t> result);

}  // namespace qx
