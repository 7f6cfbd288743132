// The private key of a host-RSA container, read from its key file.
#include <qxapp/smart_key.h>

#include "keys/key_blobs.h"
#include "session/bytes.h"

uint16_t CSmart_Key::Load_PrivateKeyBlob(const uint8_t* file_id, PRIVATE_KEY* key) {
    if (!file_id || !key) return m_Status = qx::kStRefused;
    if (Select_File(file_id) != qx::kSwSuccess) return m_Status;
    if (VerifyPin() != qx::kSwSuccess) return m_Status;
    qx::SecureBytes blob(qx::keys::kKeyBlobBuffer);
    uint32_t length = 0;
    if (Read_KeyBlobFile(blob.data(), &length) != qx::kSwSuccess) return m_Status;
    return m_Status = qx::keys::Decode_PriKeyBlob(key, blob.data(), length);
}
