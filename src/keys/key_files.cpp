// Key files of a slot and the keys stored in them: creation, saving a key pair, the blob
// file reader and writer, and the imported public key.
//
// Creation data after the 2-byte file id (CREATE FILE 80 E0 00 kind):
//   card RSA files     public  kind 10: 00 (1024-bit set) or 01 (512-bit set), then 00 x 11
//                      private kind 11: 00 or 01, then 00 x 7
//   host blob files    public  kind 03: 00 A0 00 x 9          (160 bytes)
//                      private kind 03: 01 F0 00 01 00 x 7    (496 bytes)
#include <qxapp/smart_key.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "issue/card_layout.h"
#include "keys/key_blobs.h"
#include "keys/key_slots.h"
#include "session/apdu.h"
#include "common/bytes.h"
#include "session/capability_flags.h"
#include "session/card_transaction.h"

namespace {

namespace K = qx::keys;

constexpr uint32_t kBlobChunk = 128;
constexpr uint8_t kExponentParameter = 1;
constexpr uint8_t kModulusParameter = 2;
constexpr uint8_t kFirstPrivateParameter = 3;   // 3..7: prime1, prime2, crtValue1..3
constexpr uint8_t kExponentLength = 4;

qx::Bytes KeyFileCreation(const K::KeySlot& slot, bool public_file, bool on_card_rsa) {
    const auto& id = public_file ? slot.public_file : slot.private_file;
    qx::Bytes data{id[0], id[1]};
    if (on_card_rsa) {
        data.push_back(slot.size_code == K::kSizeCode512 ? 0x01 : 0x00);
        data.resize(public_file ? 14 : 10, 0x00);
    } else if (public_file) {
        data.insert(data.end(), {0x00, 0xA0});
        data.resize(13, 0x00);
    } else {
        data.insert(data.end(), {0x01, 0xF0, 0x00, 0x01});
        data.resize(13, 0x00);
    }
    return data;
}

bool ModulusBitsSupported(uint32_t bits) { return bits == K::kBits1024 || bits == K::kBits512; }

}  // namespace

// Chunks of 128 bytes at increasing offsets (00 D6 off_hi off_lo c data).
uint16_t CSmart_Key::Write_KeyBlobFile(const uint8_t* blob, uint32_t length) {
    if (!blob || length == 0 || length > K::kKeyBlobBuffer) return m_Status = qx::kStRefused;
    for (uint32_t offset = 0; offset < length;) {
        const uint32_t chunk = std::min(kBlobChunk, length - offset);
        const uint8_t p1 = static_cast<uint8_t>(offset >> 8), p2 = static_cast<uint8_t>(offset);
        if (myUpdate_Binary(&p1, &p2, blob + offset, chunk, 0) != qx::kSwSuccess) return m_Status;
        offset += chunk;
    }
    return m_Status;
}

// The 4-byte head first; its length field decides how much follows. A length that would
// not fit the 512-byte buffer is refused (status 0) before anything more is read.
uint16_t CSmart_Key::Read_KeyBlobFile(uint8_t* buffer, uint32_t* length) {
    if (!buffer || !length) return m_Status = qx::kStRefused;
    uint8_t head[4] = {};
    const uint8_t zero = 0x00;
    if (myRead_Binary(&zero, &zero, head, sizeof head, 0, nullptr) != qx::kSwSuccess) return m_Status;
    const uint32_t total = (uint32_t{head[2]} << 8 | head[3]) + 4;
    if (total > K::kKeyBlobBuffer) return m_Status = qx::kStRefused;
    std::memcpy(buffer, head, sizeof head);
    for (uint32_t offset = sizeof head; offset < total;) {
        const uint32_t chunk = std::min(kBlobChunk, total - offset);
        const uint8_t p1 = static_cast<uint8_t>(offset >> 8), p2 = static_cast<uint8_t>(offset);
        if (myRead_Binary(&p1, &p2, buffer + offset, chunk, 0, nullptr) != qx::kSwSuccess) return m_Status;
        offset += chunk;
    }
    *length = total;
    return m_Status;
}

// Key type 4 is refused with status 0 after the authentication; other unknown types
// create nothing and keep the authentication's status.
uint16_t CSmart_Key::Create_PublickeyFile(int16_t key_type) {
    qx::CardTransaction transaction(m_hReader);
    if (External_Authenticate(qx::layout::kAuthContainerMasterKey) != qx::kSwSuccess) return m_Status;
    if (key_type == 4) return m_Status = qx::kStRefused;
    const K::KeySlot* slot = K::SlotOfType(key_type);
    if (!slot) return m_Status;
    const auto data = KeyFileCreation(*slot, true, qx::g_RSAKeyFile_Mode == 0);
    const uint8_t kind = qx::g_RSAKeyFile_Mode == 0 ? qx::layout::kKindRsaPublic : qx::layout::kKindTransparent;
    if (Create_File(&kind, data.data(), static_cast<uint32_t>(data.size())) != qx::kSwSuccess) return m_Status;
    return Modify_RSAKeyProperty("1", slot->public_created_position, 1);
}

uint16_t CSmart_Key::Create_PrivatekeyFile(int16_t key_type) {
    qx::CardTransaction transaction(m_hReader);
    if (External_Authenticate(qx::layout::kAuthContainerMasterKey) != qx::kSwSuccess) return m_Status;
    if (key_type == 4) return m_Status = qx::kStRefused;
    const K::KeySlot* slot = K::SlotOfType(key_type);
    if (!slot) return m_Status;
    const auto data = KeyFileCreation(*slot, false, qx::g_RSAKeyFile_Mode == 0);
    const uint8_t kind = qx::g_RSAKeyFile_Mode == 0 ? qx::layout::kKindRsaPrivate : qx::layout::kKindTransparent;
    if (Create_File(&kind, data.data(), static_cast<uint32_t>(data.size())) != qx::kSwSuccess) return m_Status;
    return Modify_RSAKeyProperty("1", slot->private_created_position, 1);
}

// The property read comes first, as the card family does; an unknown key type then
// writes nothing and answers that read's 9000.
uint16_t CSmart_Key::SavePubkey(const PUBLIC_KEY* public_key, int16_t key_type) {
    qx::CardTransaction transaction(m_hReader);
    if (!public_key || !public_key->modulus || !public_key->exponent) return m_Status = qx::kStRefused;
    RSA_KEY_PROPERTY property;
    if (Read_RSAKeyProperty(&property) != qx::kSwSuccess) return m_Status;
    const K::KeySlot* slot = K::SlotOfType(key_type);
    if (!slot) return m_Status;
    // A key of another size than the slot's would be recorded with the wrong key state.
    if (public_key->bits != slot->bits) return m_Status = qx::kStRefused;
    if (Ensure_KeyFile(property, key_type, true) != qx::kSwSuccess) return m_Status;
    if (Select_File(slot->public_file.data()) != qx::kSwSuccess) return m_Status;
    if (qx::g_RSAKeyFile_Mode == 0) {
        // Both parameters are sent; either one refused fails the save.
        const uint16_t exponent = Save_KeyPara(kExponentParameter, public_key->exponent, kExponentLength);
        Save_KeyPara(kModulusParameter, public_key->modulus, static_cast<int16_t>(slot->ModulusLength()));
        if (exponent != qx::kSwSuccess) m_Status = exponent;
    } else {
        uint8_t blob[K::kMaxPubKeyBlob];
        uint32_t length = 0;
        if ((m_Status = K::Encode_PubKeyBlob(public_key, blob, &length)) != qx::kSwSuccess) return m_Status;
        Write_KeyBlobFile(blob, length);
    }
    if (m_Status != qx::kSwSuccess) return m_Status;
    const char state[2] = {slot->key_state_digit, 0};
    return Modify_RSAKeyProperty(state, slot->key_state_position, 1);
}

uint16_t CSmart_Key::SavePrikey(const PRIVATE_KEY* private_key, int16_t key_type) {
    qx::CardTransaction transaction(m_hReader);
    if (!private_key || !private_key->modulus || !private_key->prime1 || !private_key->prime2 ||
        !private_key->crtValue1 || !private_key->crtValue2 || !private_key->crtValue3)
        return m_Status = qx::kStRefused;
    RSA_KEY_PROPERTY property;
    if (Read_RSAKeyProperty(&property) != qx::kSwSuccess) return m_Status;
    const K::KeySlot* slot = K::SlotOfType(key_type);
    if (!slot) return m_Status;
    if (private_key->bits != slot->bits) return m_Status = qx::kStRefused;
    if (Ensure_KeyFile(property, key_type, false) != qx::kSwSuccess) return m_Status;
    if (Select_File(slot->private_file.data()) != qx::kSwSuccess) return m_Status;
    if (qx::g_RSAKeyFile_Mode == 0) {
        const uint8_t* parts[5] = {private_key->prime1, private_key->prime2, private_key->crtValue1,
                                   private_key->crtValue2, private_key->crtValue3};
        // Every component is sent (as the card family does), but a refused one fails the
        // save: the key state must never claim a key the file does not hold.
        uint16_t first_failure = qx::kSwSuccess;
        for (uint8_t i = 0; i < 5; ++i) {
            Save_KeyPara(static_cast<int16_t>(kFirstPrivateParameter + i), parts[i],
                         static_cast<int16_t>(slot->ComponentLength()));
            if (m_Status != qx::kSwSuccess && first_failure == qx::kSwSuccess) first_failure = m_Status;
        }
        m_Status = first_failure;
    } else {
        qx::SecureBytes blob(K::kMaxPriKeyBlob);
        uint32_t length = 0;
        if ((m_Status = K::Encode_PriKeyBlob(private_key, blob.data(), &length)) != qx::kSwSuccess) return m_Status;
        Write_KeyBlobFile(blob.data(), length);
    }
    if (m_Status != qx::kSwSuccess) return m_Status;
    const char state[2] = {slot->key_state_digit, 0};
    return Modify_RSAKeyProperty(state, slot->key_state_position, 1);
}

// Every slot names the same two files; a file counts as there when the property file
// records it for any slot that names the same id, so no CREATE FILE is sent for a file
// that exists (the card would refuse it, 6A89).
uint16_t CSmart_Key::Ensure_KeyFile(const RSA_KEY_PROPERTY& property, int16_t key_type, bool public_file) {
    const K::KeySlot* slot = K::SlotOfType(key_type);
    if (!slot) return m_Status = qx::kStRefused;
    const auto& id = public_file ? slot->public_file : slot->private_file;
    for (int16_t t = 0; t < 4; ++t) {
        const K::KeySlot* other = K::SlotOfType(t);
        const auto& other_id = public_file ? other->public_file : other->private_file;
        const int16_t position = public_file ? other->public_created_position : other->private_created_position;
        if (other_id == id && K::CreatedFlag(property, position)) return m_Status = qx::kSwSuccess;
    }
    if ((public_file ? Create_PublickeyFile(key_type) : Create_PrivatekeyFile(key_type)) != qx::kSwSuccess)
        return m_Status;
    // The creation has recorded the flag already; the card family writes it once more.
    return Modify_RSAKeyProperty("1", public_file ? slot->public_created_position : slot->private_created_position, 1);
}

// Mode 1 keeps the key in the session; mode 0 loads it into the card's imported-key
// register (80 D2 00 01 / 00 02), whose answers are not reported. A key of another size
// than 1024 or 512 bits is refused with status 0 and changes nothing.
uint16_t CSmart_Key::ImportPubkey(const PUBLIC_KEY* public_key) {
    if (!public_key || !public_key->modulus || !public_key->exponent || !ModulusBitsSupported(public_key->bits))
        return m_Status = qx::kStRefused;
    const uint32_t k = public_key->bits / 8;
    m_PubKeyMode = qx::g_ImportPubkey_Mode;
    if (m_PubKeyMode == 1) {
        m_PubKey.bits = public_key->bits;
        std::memcpy(m_PubKey.exponent, public_key->exponent, kExponentLength);
        std::memcpy(m_PubKey.modulus, public_key->modulus, k);
    } else {
        uint8_t response[2];
        const auto exponent = qx::CommandApdu::WithData(0x80, 0xD2, 0x00, kExponentParameter,
                                                        {public_key->exponent, kExponentLength});
        int16_t received = 0;
        Send_Command(exponent->data(), exponent->length(), response, &received);
        const auto modulus = qx::CommandApdu::WithData(0x80, 0xD2, 0x00, kModulusParameter, {public_key->modulus, k});
        received = 0;
        Send_Command(modulus->data(), modulus->length(), response, &received);
    }
    return m_Status = qx::kSwSuccess;
}
