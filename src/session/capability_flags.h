// The eleven process-wide capability flags. Connect_Port sets them from the card's
// version and type letter; each cryptographic operation reads its own flag:
// 0 = the card does the work, 1 = the host does it (or, for some, it is not done).
// Shared by every CSmart_Key of the process and written without synchronisation.
#pragma once

#include <cstdint>

#include <qxapp/capabilities.h>

namespace qx {

extern int16_t g_ImportPubkey_Mode;
extern int16_t g_OpenEnvelope_Mode;
extern int16_t g_GenerateEnvelope_Mode;
extern int16_t g_RSADecrypt_Mode;
extern int16_t g_RSADecrypt_HostMode;
extern int16_t g_Spare_Mode;
extern int16_t g_DigitalSign_Mode;
extern int16_t g_GenerateRSAKey_Mode;
extern int16_t g_MD5_Mode;
extern int16_t g_SHA1_Mode;
extern int16_t g_RSAKeyFile_Mode;

// Every flag to 1: the state before a card is identified, and for any card that does
// not do RSA itself.
void SetHostCapabilities();
// The flags of a card of type 'H' or 'I': RSA, signing, decryption, envelopes and key
// files on the card; hashing and imported public keys on the host.
void SetCardRsaCapabilities();

}  // namespace qx
