/// @file capabilities.h
/// Where cryptography runs. Connect_Port sets eleven process-wide capability flags from
/// the card's version and type letter; each cryptographic operation reads its own:
/// 0 = the card does the work, 1 = the host does it with the maths library (for some, 1
/// means the operation is not available). Before a card is identified, and for every card
/// that does not do RSA itself, all eleven are 1. The flags are shared by every
/// CSmart_Key of the process and written without synchronisation: read them on the
/// thread that connected.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qx {

struct CapabilityFlag {
    const char* name;  ///< ImportPubkey, OpenEnvelope, ..., RSAKeyFile
    int16_t value;     ///< 0 card, 1 host
};

constexpr size_t kCapabilityFlagCount = 11;

/// The flags as the last Connect_Port set them, in this order: ImportPubkey,
/// OpenEnvelope, GenerateEnvelope, RSADecrypt, RSADecrypt_Host, Spare, DigitalSign,
/// GenerateRSAKey, MD5, SHA1, RSAKeyFile.
std::array<CapabilityFlag, kCapabilityFlagCount> CapabilityFlags();

/// True when the connected card generates keys, signs, decrypts and opens envelopes
/// itself (cards of type 'H' and 'I'); false for host RSA.
bool CardDoesRsa();

}  // namespace qx
