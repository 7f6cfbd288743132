/*
 * Holds the eleven process-wide capability flags and the two presets that fill them. Connect_Port
 * applies a preset once it has identified the card, and CapabilityFlags and CardDoesRsa read back
 * whatever the flags hold now.
 */
#include "session/capability_flags.h"

namespace qx {

// Each flag starts at 1, the value SetHostCapabilities writes, so before any connect the flags
// match the host preset.
int16_t g_ImportPubkey_Mode = 1;
int16_t g_OpenEnvelope_Mode = 1;
int16_t g_GenerateEnvelope_Mode = 1;
int16_t g_RSADecrypt_Mode = 1;
int16_t g_RSADecrypt_HostMode = 1;
int16_t g_Spare_Mode = 1;
int16_t g_DigitalSign_Mode = 1;
int16_t g_GenerateRSAKey_Mode = 1;
int16_t g_MD5_Mode = 1;
int16_t g_SHA1_Mode = 1;
int16_t g_RSAKeyFile_Mode = 1;

void SetHostCapabilities() {
    g_ImportPubkey_Mode = 1;
    g_OpenEnvelope_Mode = 1;
    g_GenerateEnvelope_Mode = 1;
    g_RSADecrypt_Mode = 1;
    g_RSADecrypt_HostMode = 1;
    g_Spare_Mode = 1;
    g_DigitalSign_Mode = 1;
    g_GenerateRSAKey_Mode = 1;
    g_MD5_Mode = 1;
    g_SHA1_Mode = 1;
    g_RSAKeyFile_Mode = 1;
}

void SetCardRsaCapabilities() {
    g_ImportPubkey_Mode = 1;
    g_OpenEnvelope_Mode = 0;
    g_GenerateEnvelope_Mode = 0;
    g_RSADecrypt_Mode = 0;
    g_RSADecrypt_HostMode = 1;
    g_Spare_Mode = 1;
    g_DigitalSign_Mode = 0;
    g_GenerateRSAKey_Mode = 0;
    g_MD5_Mode = 1;
    g_SHA1_Mode = 1;
    g_RSAKeyFile_Mode = 0;
}

}  // namespace qx

namespace qx {

// Builds a new array of name and value pairs from the flags as they stand at this call, so a later
// preset leaves an already returned array unchanged.
std::array<CapabilityFlag, kCapabilityFlagCount> CapabilityFlags() {
    return {{{"ImportPubkey", g_ImportPubkey_Mode},
             {"OpenEnvelope", g_OpenEnvelope_Mode},
             {"GenerateEnvelope", g_GenerateEnvelope_Mode},
             {"RSADecrypt", g_RSADecrypt_Mode},
             {"RSADecrypt_Host", g_RSADecrypt_HostMode},
             {"Spare", g_Spare_Mode},
             {"DigitalSign", g_DigitalSign_Mode},
             {"GenerateRSAKey", g_GenerateRSAKey_Mode},
             {"MD5", g_MD5_Mode},
             {"SHA1", g_SHA1_Mode},
             {"RSAKeyFile", g_RSAKeyFile_Mode}}};
}

// Of the two presets, only SetCardRsaCapabilities sets this flag to 0, so this turns true once a
// card of type 'H' or 'I' has been identified.
bool CardDoesRsa() { return g_GenerateRSAKey_Mode == 0; }

}  // namespace qx
