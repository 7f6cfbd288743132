#include "session/capability_flags.h"

namespace qx {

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
