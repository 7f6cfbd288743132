// Issuance of a blank card: master file, MF key file with the card master key, the three
// PIN entries and key 03, the container list, then as many containers as memory allows.
#include <qxapp/smart_key.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "card/auth_keys.h"
#include "issue/card_layout.h"
#include "issue/card_master_key.h"
#include "pin/dialogs.h"
#include "store/container_list.h"
#include "session/card_transaction.h"

namespace {

namespace L = qx::layout;

constexpr size_t kMaxPin = 16;

// The PIN blob: administrator PIN length, PIN, user PIN length, PIN (both transformed).
struct PinBlob {
    std::span<const uint8_t> admin;
    std::span<const uint8_t> user;
};

// Each PIN must be 1 to 16 bytes: the entry value and the PIN cache hold 16.
bool ParseBlob(const uint8_t* blob, PinBlob& out) {
    if (!blob) return false;
    const size_t a = blob[0];
    if (a < 1 || a > kMaxPin) return false;
    const size_t u = blob[1 + a];
    if (u < 1 || u > kMaxPin) return false;
    out.admin = {blob + 1, a};
    out.user = {blob + 2 + a, u};
    return true;
}

// Free memory from the card information record. A failed GET INFO yields nothing: the
// caller then treats the card as full rather than guessing.
bool FreeMemory(CSmart_Key& key, uint16_t& free) {
    uint8_t info[15] = {};
    int16_t length = 0;
    if (key.Get_Info(info, &length) != qx::kSwSuccess || length < 15) return false;
    free = static_cast<uint16_t>(info[13] << 8 | info[14]);
    return true;
}

}  // namespace

uint16_t CSmart_Key::Create_Card(int16_t option) {
    qx::CardTransaction transaction(m_hReader);
    qx::SecureBytes admin(kMaxPin), user(kMaxPin);
    int16_t admin_length = 0, user_length = 0;
    if (qx::Ask_TwoPins(admin.data(), &admin_length, user.data(), &user_length) != 1) return m_Status = qx::kStRefused;
    const size_t a = std::clamp<int16_t>(admin_length, 0, kMaxPin);
    const size_t u = std::clamp<int16_t>(user_length, 0, kMaxPin);
    qx::SecureBytes blob;
    blob.push_back(static_cast<uint8_t>(a));
    blob.append({admin.data(), a});
    blob.push_back(static_cast<uint8_t>(u));
    blob.append({user.data(), u});
    return m_Status = CreateCard_Info(blob.data(), static_cast<int16_t>(blob.size()), option);
}

// The confirmed dialog leaves the card untouched; the full issuance is CreateCard_Defaul.
uint16_t CSmart_Key::CreateCard_Info(const uint8_t*, int16_t, int16_t) { return m_Status = qx::kStCardInfoOnly; }

uint16_t CSmart_Key::CreateCard_Defaul(const uint8_t* pin_blob, int16_t) {
    PinBlob pins;
    if (!ParseBlob(pin_blob, pins)) return m_Status = qx::kStRefused;
    // The master key this card will get is settled before anything is sent, so a refused
    // issuer.key stops the issuance instead of leaving a half-issued card.
    std::array<uint8_t, 16> master = qx::g_CardMasterKey;
    int16_t key_length = 0;
    m_Status = qx::Select_AuthKey(L::kAuthCardMasterKey, master.data(), &key_length);
    const qx::SecureBytes master_key(master);
    OPENSSL_cleanse(master.data(), master.size());
    if (m_Status != qx::kSwSuccess) return m_Status;

    uint8_t atr[52];
    int32_t atr_length = 0;
    if (Reset_Card(atr, &atr_length) != qx::kSwSuccess) return m_Status;
    if (External_Authenticate(L::kAuthCardMasterKey) != qx::kSwSuccess) return m_Status;

    const auto mf = L::MfFile();
    if (Create_File(&mf.kind, mf.data.data(), static_cast<uint32_t>(mf.data.size())) != qx::kSwSuccess)
        return m_Status;
    m_CurrentDf[0] = m_CurrentDf[1] = 0;

    // The issuer key, when the store has one, becomes the card master key; otherwise the
    // buffer keeps the key of the last issuance (at first the default card key).
    std::copy(master_key.view().begin(), master_key.view().end(), qx::g_CardMasterKey.begin());
    if (Load_KeyEntry(L::kCardMasterKeyEntry, qx::g_CardMasterKey.data()) != qx::kSwSuccess) return m_Status;

    const auto key_file = L::MfKeyFile();
    if (Create_File(&key_file.kind, key_file.data.data(), static_cast<uint32_t>(key_file.data.size())) !=
        qx::kSwSuccess)
        return m_Status;
    const auto internal_pin = L::InternalPinValue();
    if (Load_KeyEntry(L::kInternalPinEntry, internal_pin.data()) != qx::kSwSuccess) return m_Status;
    auto padded = L::PaddedPin(pins.admin);
    const uint16_t admin_status = Load_KeyEntry(L::kAdminPinEntry, padded.data());
    OPENSSL_cleanse(padded.data(), padded.size());
    if (admin_status != qx::kSwSuccess) return m_Status;
    padded = L::PaddedPin(pins.user);
    const uint16_t user_status = Load_KeyEntry(L::kUserPinEntry, padded.data());
    OPENSSL_cleanse(padded.data(), padded.size());
    if (user_status != qx::kSwSuccess) return m_Status;
    Cache_Pin(pins.user.data(), static_cast<uint32_t>(pins.user.size()));
    if (Load_KeyEntry(L::kMfKey03Entry, L::kDefaultCardKey.data()) != qx::kSwSuccess) return m_Status;

    uint16_t free_before_list = 0;
    if (FreeMemory(*this, free_before_list) && free_before_list <= L::kSmallCardFreeMemory)
        qx::g_ContainerCount = 1;

    const auto list = L::ContainerListFile(static_cast<uint8_t>(qx::g_ContainerCount));
    if (Create_File(&list.kind, list.data.data(), static_cast<uint32_t>(list.data.size())) != qx::kSwSuccess)
        return m_Status;
    uint16_t free_for_containers = 0;
    FreeMemory(*this, free_for_containers);

    const auto first = L::ContainerId(1);
    if (CreateADF_keycontainer(first.data(), L::kContainerSize) != qx::kSwSuccess) return m_Status;
    Select_File(L::kMf.data());
    std::array<uint8_t, L::kRecordLength> record;
    record.fill(0xFF);
    record[0] = first[0];
    record[1] = first[1];
    record[2] = 0x01;
    record[3] = static_cast<uint8_t>(L::kCspMarker.size());
    std::copy(L::kCspMarker.begin(), L::kCspMarker.end(), record.begin() + 4);
    if (Update_ContainerList(record.data(), L::kRecordLength, 1) != qx::kSwSuccess) return m_Status;

    // Remaining memory in signed arithmetic: a card that reports less than it just spent
    // ends the loop instead of wrapping round to a huge value. Identifiers stop at AD FB:
    // one past the largest list, whose record write the card refuses.
    constexpr int kPerContainer = L::kContainerSize + L::kContainerOverhead;
    int remaining = static_cast<int>(free_for_containers) - kPerContainer;
    for (int n = 2; remaining > kPerContainer && n <= L::kMaxContainers + 1; ++n) {
        const auto id = L::ContainerId(n);
        if (CreateADF_keycontainer(id.data(), L::kContainerSize) != qx::kSwSuccess) return m_Status;
        remaining -= kPerContainer;
        Select_File(L::kMf.data());
        record.fill(0xFF);
        record[0] = id[0];
        record[1] = id[1];
        record[2] = 0x00;
        record[3] = 0x00;
        if (Update_ContainerList(record.data(), L::kRecordLength, static_cast<int16_t>(n)) != qx::kSwSuccess)
            return m_Status;
    }
    return m_Status;
}

uint16_t CSmart_Key::Clear_AppDir(const uint8_t* name, int16_t length) {
    qx::CardTransaction transaction(m_hReader);
    uint8_t id[2];
    if (Select_KeyContainer(name, length, id) != qx::kSwSuccess) return m_Status;
    if (External_Authenticate(L::kAuthContainerMasterKey) != qx::kSwSuccess) return m_Status;
    return Clear_DF();
}
