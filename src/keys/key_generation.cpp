// Key pair generation into a slot of the selected container, and reading a stored public
// key back.
//
//   80 D0 80 80 / 80 D0 90 80      the card generates a 1024 / 512-bit pair and keeps it
//                                   for 80 D8 00 n Le (1 exponent, 2 modulus, 3..7 the
//                                   private components)
//   80 D0 sfi(pub) sfi(pri)         the card generates into the key files (P1 + 20: 512 bits)
//   80 D8 20 01 04 / 80 D8 20 02 K  exponent / modulus of the selected public key file
#include <qxapp/smart_key.h>

#include <array>
#include <cstring>

#include "keys/key_blobs.h"
#include "keys/key_slots.h"
#include "pin/dialogs.h"
#include "platform/maths/maths.h"
#include "session/apdu.h"
#include "common/bytes.h"
#include "session/capability_flags.h"
#include "session/card_transaction.h"

namespace {

namespace K = qx::keys;

constexpr uint8_t kSmallKeyBit = 0x20;
constexpr int16_t kExponentLength = 4;
constexpr uint8_t kFirstPrivateParameter = 3;

// The key-generation wait box, closed on every way out.
class WaitBox {
public:
    WaitBox() { qx::Show_WaitBox(); }
    ~WaitBox() { qx::Close_WaitBox(); }
    WaitBox(const WaitBox&) = delete;
    WaitBox& operator=(const WaitBox&) = delete;
};

// A private key record over wiped buffers of the library's sizes.
struct TemporaryPrivateKey {
    qx::SecureBytes modulus{129};
    std::array<qx::SecureBytes, 5> parts{qx::SecureBytes(65), qx::SecureBytes(65), qx::SecureBytes(65),
                                         qx::SecureBytes(65), qx::SecureBytes(65)};
    PRIVATE_KEY key{0, modulus.data(), parts[0].data(), parts[1].data(), parts[2].data(), parts[3].data(),
                    parts[4].data()};
};
struct TemporaryPublicKey {
    qx::Bytes modulus = qx::Bytes(129);
    qx::Bytes exponent = qx::Bytes(5);
    PUBLIC_KEY key{0, modulus.data(), exponent.data()};
};

bool PublicUsable(const PUBLIC_KEY* k) { return k && k->modulus && k->exponent; }
bool PrivateUsable(const PRIVATE_KEY* k) {
    return k && k->modulus && k->prime1 && k->prime2 && k->crtValue1 && k->crtValue2 && k->crtValue3;
}

void CopyPair(const PUBLIC_KEY& from_pub, const PRIVATE_KEY& from_pri, uint32_t bits, PUBLIC_KEY* pub,
              PRIVATE_KEY* pri) {
    const uint32_t k = bits / 8, h = bits / 16;
    pub->bits = bits;
    std::memcpy(pub->exponent, from_pub.exponent, kExponentLength);
    std::memcpy(pub->modulus, from_pub.modulus, k);
    pri->bits = bits;
    std::memcpy(pri->modulus, from_pri.modulus, k);
    std::memcpy(pri->prime1, from_pri.prime1, h);
    std::memcpy(pri->prime2, from_pri.prime2, h);
    std::memcpy(pri->crtValue1, from_pri.crtValue1, h);
    std::memcpy(pri->crtValue2, from_pri.crtValue2, h);
    std::memcpy(pri->crtValue3, from_pri.crtValue3, h);
}

}  // namespace

// Mode 0: the card generates and hands the pair over parameter by parameter. Every read
// must succeed: a record with a component missing is no key, so the first refused read
// ends the generation with its status and the records stay as they were.
// Mode 1: the maths library generates (e = 65537); on failure both records keep bits 0.
uint16_t CSmart_Key::Generate_RSAKey(const uint8_t*, const uint8_t*, PUBLIC_KEY* public_key,
                                     PRIVATE_KEY* private_key, int16_t mode, int16_t size_code) {
    if (!PublicUsable(public_key) || !PrivateUsable(private_key)) return m_Status = qx::kStRefused;
    if (size_code != K::kSizeCode1024 && size_code != K::kSizeCode512 && (mode == 0 || mode == 1))
        return m_Status;
    const uint32_t bits = size_code == K::kSizeCode1024 ? K::kBits1024 : K::kBits512;
    TemporaryPublicKey work_pub;
    TemporaryPrivateKey work_pri;

    if (mode == 0) {
        const auto generate = qx::CommandApdu::Header(0x80, 0xD0, bits == K::kBits1024 ? 0x80 : 0x90, 0x80);
        uint8_t response[2];
        int16_t received = 0;
        if (Send_Command(generate.data(), generate.length(), response, &received) != qx::kSwSuccess)
            return m_Status;
        const int16_t k = static_cast<int16_t>(bits / 8), h = static_cast<int16_t>(bits / 16);
        if (Read_KeyPara(1, work_pub.key.exponent, kExponentLength) != qx::kSwSuccess) return m_Status;
        if (Read_KeyPara(2, work_pub.key.modulus, k) != qx::kSwSuccess) return m_Status;
        std::memcpy(work_pri.key.modulus, work_pub.key.modulus, static_cast<size_t>(k));
        for (uint8_t i = 0; i < 5; ++i)
            if (Read_KeyPara(static_cast<int16_t>(kFirstPrivateParameter + i), work_pri.parts[i].data(), h) !=
                qx::kSwSuccess)
                return m_Status;
        CopyPair(work_pub.key, work_pri.key, bits, public_key, private_key);
        return m_Status;
    }
    if (mode == 1) {
        public_key->bits = 0;
        private_key->bits = 0;
        const qx::RsaGenParams params{bits, 1};
        const uint32_t result = qx::MathRsaGenerateKeyPair(&work_pub.key, &work_pri.key, &params);
        if (result != 0) return m_Status = static_cast<uint16_t>(result);
        CopyPair(work_pub.key, work_pri.key, bits, public_key, private_key);
        return m_Status = qx::kSwSuccess;
    }
    return m_Status = qx::kStRefused;
}

uint16_t CSmart_Key::Generate_RSAKeySave(const uint8_t* public_id, const uint8_t* private_id,
                                         PUBLIC_KEY* public_key, int16_t mode, int16_t size_code) {
    if (!public_id || !private_id || !PublicUsable(public_key)) return m_Status = qx::kStRefused;
    if (mode != 0) return m_Status = qx::kStRefused;
    if (size_code != K::kSizeCode1024 && size_code != K::kSizeCode512) return m_Status;
    uint8_t p1 = static_cast<uint8_t>(public_id[1] & 0x1F);
    const uint8_t p2 = static_cast<uint8_t>(private_id[1] & 0x1F);
    if (size_code == K::kSizeCode512) p1 = static_cast<uint8_t>(p1 + kSmallKeyBit);
    const auto generate = qx::CommandApdu::Header(0x80, 0xD0, p1, p2);
    uint8_t response[2];
    int16_t received = 0;
    if (Send_Command(generate.data(), generate.length(), response, &received) != qx::kSwSuccess) return m_Status;
    return Get_PubKey(public_id, size_code, public_key);
}

// The modulus is read with the length of the slot's key size: every set names the same
// file, so the id cannot tell (a 512-bit key read with Le 80 would fail). A failed
// exponent read fails the whole read, and the record is written only when both succeed.
uint16_t CSmart_Key::Get_PubKey(const uint8_t* file_id, int16_t size_code, PUBLIC_KEY* public_key) {
    if (!file_id || !PublicUsable(public_key)) return m_Status = qx::kStRefused;
    if (Select_File(file_id) != qx::kSwSuccess) return m_Status;
    if (qx::g_RSAKeyFile_Mode == 0) {
        if (size_code != K::kSizeCode1024 && size_code != K::kSizeCode512) return m_Status;
        const uint32_t bits = size_code == K::kSizeCode1024 ? K::kBits1024 : K::kBits512;
        uint8_t exponent[kExponentLength] = {};
        uint8_t modulus[K::kMaxModulusLength] = {};
        auto read = [&](uint8_t number, uint8_t* out, uint32_t length) {
            const auto apdu = qx::CommandApdu::WithLe(0x80, 0xD8, 0x20, number, length);
            int16_t received = static_cast<int16_t>(length);
            if (Send_Command(apdu.data(), apdu.length(), out, &received) != qx::kSwSuccess) return false;
            if (received != static_cast<int16_t>(length)) {
                m_Status = qx::kStRefused;  // a short answer is no key of this size
                return false;
            }
            return true;
        };
        if (!read(1, exponent, kExponentLength) || !read(2, modulus, bits / 8)) return m_Status;
        public_key->bits = bits;
        std::memcpy(public_key->exponent, exponent, kExponentLength);
        std::memcpy(public_key->modulus, modulus, bits / 8);
        return m_Status;
    }
    if (qx::g_RSAKeyFile_Mode == 1) {
        uint8_t blob[K::kKeyBlobBuffer];
        uint32_t length = 0;
        if (Read_KeyBlobFile(blob, &length) != qx::kSwSuccess) return m_Status;
        return m_Status = K::Decode_PubKeyBlob(public_key, blob, length);
    }
    return m_Status = qx::kStRefused;
}

uint16_t CSmart_Key::Get_PublicKey(PUBLIC_KEY* public_key, int16_t kind) {
    qx::CardTransaction transaction(m_hReader);
    if (!PublicUsable(public_key)) return m_Status = qx::kStRefused;
    RSA_KEY_PROPERTY property;
    if (Read_RSAKeyProperty(&property) != qx::kSwSuccess) return m_Status;
    if (kind != 0 && kind != 1) return m_Status;
    const K::KeySlot* slot = K::SelectedSlot(property, kind == 0 ? K::KeyKind::kExchange : K::KeyKind::kSignature);
    if (!slot) return m_Status = qx::kStRefused;
    return Get_PubKey(slot->public_file.data(), slot->size_code, public_key);
}

uint16_t CSmart_Key::GenerateRSAKey_LoadPubandPri(PUBLIC_KEY* public_key, PRIVATE_KEY* private_key,
                                                  int16_t key_type) {
    qx::CardTransaction transaction(m_hReader);
    if (!PrivateUsable(private_key)) return m_Status = qx::kStRefused;
    return Generate_IntoSlot(public_key, private_key, key_type);
}

uint16_t CSmart_Key::GenerateRSAKey_LoadPub(PUBLIC_KEY* public_key, int16_t key_type) {
    qx::CardTransaction transaction(m_hReader);
    return Generate_IntoSlot(public_key, nullptr, key_type);
}

// Both generation methods. With private_key null the private key stays on the card (card
// key files) or goes only into the slot's blob file (host key files).
uint16_t CSmart_Key::Generate_IntoSlot(PUBLIC_KEY* public_key, PRIVATE_KEY* private_key, int16_t key_type) {
    if (!PublicUsable(public_key)) return m_Status = qx::kStRefused;
    if (VerifyPin() != qx::kSwSuccess) return m_Status;
    WaitBox wait_box;

    RSA_KEY_PROPERTY property;
    if (Read_RSAKeyProperty(&property) != qx::kSwSuccess) return m_Status = qx::kStRefused;
    const K::KeySlot* slot = K::SlotOfType(key_type);
    if (!slot) return m_Status;

    // A key of the other size set: the container is rebuilt (its files made again), as the
    // card family does before changing the key size.
    const bool other_size_present = slot->bits == K::kBits1024
                                        ? K::CreatedFlag(property, 5) || K::CreatedFlag(property, 8)
                                        : K::CreatedFlag(property, 2) || K::CreatedFlag(property, 4);
    if (other_size_present) {
        if (CreateADF_keycontainer(nullptr, 0) != qx::kSwSuccess) return m_Status;
        // The rebuild rewrote the property file: its created flags are the ones that count.
        if (Read_RSAKeyProperty(&property) != qx::kSwSuccess) return m_Status;
    }
    if (Ensure_KeyFile(property, key_type, true) != qx::kSwSuccess) return m_Status;
    if (Ensure_KeyFile(property, key_type, false) != qx::kSwSuccess) return m_Status;

    const bool blob_files = qx::g_RSAKeyFile_Mode == 1;
    TemporaryPrivateKey temporary;
    PRIVATE_KEY* to_save = private_key ? private_key : &temporary.key;
    const uint8_t* public_id = slot->public_file.data();
    const uint8_t* private_id = slot->private_file.data();
    if (private_key || blob_files) {
        if (Generate_RSAKey(public_id, private_id, public_key, to_save, qx::g_GenerateRSAKey_Mode,
                            slot->size_code) != qx::kSwSuccess)
            return m_Status;
    } else if (Generate_RSAKeySave(public_id, private_id, public_key, qx::g_GenerateRSAKey_Mode,
                                   slot->size_code) != qx::kSwSuccess) {
        return m_Status;
    }

    // A certificate of the old key no longer belongs to this one.
    if (Read_RSAKeyProperty(&property) != qx::kSwSuccess) return m_Status;
    const int16_t cert_flag = slot->kind == K::KeyKind::kExchange ? property.exchangeCertFlag : property.signCertFlag;
    if (cert_flag == 1 && Modify_RSAKeyProperty("0", slot->cert_flag_position, 1) != qx::kSwSuccess) return m_Status;
    const char state[2] = {slot->key_state_digit, 0};
    if (Modify_RSAKeyProperty(state, slot->key_state_position, 1) != qx::kSwSuccess) return m_Status;

    if (!private_key && !blob_files) return m_Status;  // the card holds both keys already
    if (SavePubkey(public_key, key_type) != qx::kSwSuccess) return m_Status;
    return SavePrikey(to_save, key_type);
}
