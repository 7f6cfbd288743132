// The private key of a host-RSA container, read from its key file.
#include <qxapp/smart_key.h>

#include <algorithm>

#include "keys/key_blobs.h"
#include "session/bytes.h"

// Select, prove the user PIN, read the blob (its 4-byte head gives the length; reads of
// at most 128 bytes) and decode it. A length field that would take the blob past the
// key-file buffer is refused (0) before the first chunk is read.
uint16_t CSmart_Key::Load_PrivateKeyBlob(const uint8_t* file_id, PRIVATE_KEY* key) {
    if (!file_id || !key) return m_Status = qx::kStRefused;
    if (Select_File(file_id) != qx::kSwSuccess) return m_Status;
    if (VerifyPin() != qx::kSwSuccess) return m_Status;

    qx::SecureBytes blob(qx::keys::kKeyBlobBuffer);
    uint8_t p1 = 0x00, p2 = 0x00;
    if (myRead_Binary(&p1, &p2, blob.data(), 4, 0, nullptr) != qx::kSwSuccess) return m_Status;
    const uint32_t total = 4u + (uint32_t{blob[2]} << 8 | blob[3]);
    if (total > blob.size()) return m_Status = qx::kStRefused;
    for (uint32_t offset = 4; offset < total;) {
        const uint32_t chunk = std::min<uint32_t>(128, total - offset);
        p1 = static_cast<uint8_t>(offset >> 8);
        p2 = static_cast<uint8_t>(offset);
        if (myRead_Binary(&p1, &p2, blob.data() + offset, chunk, 0, nullptr) != qx::kSwSuccess) return m_Status;
        offset += chunk;
    }
    return m_Status = qx::keys::Decode_PriKeyBlob(key, blob.data(), total);
}
