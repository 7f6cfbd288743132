// The container list: record n (128 bytes) of file 00E2 describes container n, AD (F0+n).
//   0-1 directory identifier | 2 state: 00 free, 01 active | 3 name length L
//   4.. name (L bytes, at most 124) | FF up to 128 bytes
#include "store/container_list.h"

#include <qxapp/smart_key.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "issue/card_layout.h"
#include "platform/config/single_container.h"
#include "session/card_transaction.h"

namespace qx {
uint16_t g_ContainerCount = layout::kMaxContainers;
uint32_t g_PinPromptArmed = 1;
}  // namespace qx

namespace {

namespace L = qx::layout;
using Record = std::array<uint8_t, L::kRecordLength>;

constexpr uint8_t kStateFree = 0x00;
constexpr uint8_t kStateActive = 0x01;
constexpr int16_t kMaxName = L::kRecordLength - 4;

bool NameMatches(const Record& r, const uint8_t* name, int16_t length) {
    return r[3] == length && std::memcmp(r.data() + 4, name, static_cast<size_t>(length)) == 0;
}

// Length 2 addresses a container by its directory identifier, longer lengths by name.
bool Matches(const Record& r, const uint8_t* name, int16_t length) {
    if (length == 2) return r[0] == name[0] && r[1] == name[1];
    return NameMatches(r, name, length);
}

// Names that do not fit a record, and missing or empty names, are refused before anything
// is sent. An empty name would match every record whose name is empty (free records of
// issuance, records activated by identifier) and, being a leading part of the marker,
// select such a container without the PIN.
bool ValidName(const uint8_t* name, int16_t length) {
    return name && length >= 1 && length <= kMaxName;
}

}  // namespace

uint16_t CSmart_Key::Read_ContainerList(uint8_t* out, int16_t* out_length, int16_t record) {
    if (!out || !out_length || record < 0 || record > 0xFF) return m_Status = qx::kStRefused;
    *out_length = 0;
    if (Select_File(L::kContainerList.data()) != qx::kSwSuccess) return m_Status;
    const uint8_t mode = 0x04;  // P2: record number in P1
    if (record > 0) {
        const uint8_t p1 = static_cast<uint8_t>(record);
        myRead_Record(&p1, &mode, out, L::kRecordLength, 0, nullptr);
        if (m_Status == qx::kSwRecordNotFound) return qx::kStNoSuchRecord;
        if (m_Status == qx::kSwSuccess) *out_length = L::kRecordLength;
        return m_Status;
    }
    int16_t total = 0;
    for (uint16_t i = 1; i <= qx::g_ContainerCount; ++i) {
        const uint8_t p1 = static_cast<uint8_t>(i);
        if (myRead_Record(&p1, &mode, out + total, L::kRecordLength, 0, nullptr) != qx::kSwSuccess) break;
        total = static_cast<int16_t>(total + L::kRecordLength);
    }
    if (m_Status != qx::kSwSuccess && m_Status != qx::kSwRecordNotFound) return m_Status;
    *out_length = total;
    return m_Status = qx::kSwSuccess;
}

// The record is padded with FF in a copy: the caller's buffer may be only `length` long.
uint16_t CSmart_Key::Update_ContainerList(uint8_t* record_data, int16_t length, int16_t record) {
    qx::CardTransaction transaction(m_hReader);
    if (!record_data || length < 0 || length > L::kRecordLength || record < 1 || record > 0xFF)
        return m_Status = qx::kStRefused;
    if (External_Authenticate(L::kAuthMfKey03) != qx::kSwSuccess) return m_Status;
    if (Select_File(L::kContainerList.data()) != qx::kSwSuccess) return m_Status;
    Record padded;
    padded.fill(0xFF);
    std::copy_n(record_data, length, padded.begin());
    const uint8_t p1 = static_cast<uint8_t>(record), mode = 0x04;
    return myUpdate_Record(&p1, &mode, padded.data(), L::kRecordLength, 0);
}

// Scans run over records 1, 2, ... with Read_ContainerList. A record that does not exist
// ends the list. A read that fails for another reason ends the operation with the card's
// status: a stale record must never be taken for the one that could not be read.
namespace {

enum class ScanStep { kNext, kStop };

// Visits records 1..limit until `visit` says stop; `stopped_at` is that record's number, or
// 0 when the list ended first. Returns success, or the card's status of a failed read.
template <class Visit>
uint16_t ScanList(CSmart_Key& key, uint16_t limit, Visit&& visit, uint16_t& stopped_at) {
    Record r;
    stopped_at = 0;
    for (uint16_t i = 1; i <= limit; ++i) {
        int16_t length = 0;
        const uint16_t st = key.Read_ContainerList(r.data(), &length, static_cast<int16_t>(i));
        if (st == qx::kStNoSuchRecord) break;
        if (st != qx::kSwSuccess) return st;
        if (visit(i, r) == ScanStep::kStop) {
            stopped_at = i;
            break;
        }
    }
    return qx::kSwSuccess;
}

// The first record `matches` accepts, into `found`; `number` 0 when there is none.
template <class Match>
uint16_t FindRecord(CSmart_Key& key, uint16_t limit, Match&& matches, Record& found, uint16_t& number) {
    return ScanList(key, limit, [&](uint16_t, const Record& r) {
        if (!matches(r)) return ScanStep::kNext;
        found = r;
        return ScanStep::kStop;
    }, number);
}

}  // namespace

uint16_t CSmart_Key::Select_KeyContainer(const uint8_t* name, int16_t length, uint8_t* file_id) {
    qx::CardTransaction transaction(m_hReader);
    if (!ValidName(name, length)) return m_Status = qx::kStRefused;
    if (length == 2) Select_File(name);

    Record found{};
    uint16_t hit = 0;
    const auto by_name = [&](const Record& r) { return NameMatches(r, name, length); };
    if (const uint16_t st = FindRecord(*this, qx::g_ContainerCount, by_name, found, hit); st != qx::kSwSuccess)
        return m_Status = st;
    if (hit == 0) return m_Status = qx::kStContainerNotFound;
    // Only an active record is selected. Any state but 01 reads as not active: reporting
    // success with nothing selected would send the caller's next command elsewhere.
    if (found[2] != kStateActive) return m_Status = qx::kStContainerFree;
    if (file_id) {
        file_id[0] = found[0];
        file_id[1] = found[1];
    }
    if (Select_File(found.data()) != qx::kSwSuccess) return m_Status;

    const bool marker = length <= static_cast<int16_t>(L::kCspMarker.size()) &&
                        std::memcmp(name, L::kCspMarker.data(), static_cast<size_t>(length)) == 0;
    if (marker) return m_Status;
    if (qx::g_PinPromptArmed == 0) {
        qx::g_PinPromptArmed = 1;
        return m_Status = qx::kStContainerNotFound;
    }
    const uint16_t pin = VerifyPin();
    if (pin == qx::kSwSuccess) return m_Status = qx::kSwSuccess;
    if (pin == qx::kStPinCancelled) qx::g_PinPromptArmed = 0;
    return m_Status = qx::kStContainerNotFound;
}

uint16_t CSmart_Key::Create_KeyContainer(const uint8_t* name, int16_t length) {
    qx::CardTransaction transaction(m_hReader);
    if (!ValidName(name, length)) return m_Status = qx::kStRefused;
    if (length < 2) return m_Status = qx::kStRefused;

    uint16_t number = 1;
    if (!qx::SingleContainerMode()) {
        uint16_t chosen = 0, first_free = 0, stopped_at = 0;
        bool exists = false;
        const uint16_t st = ScanList(*this, qx::g_ContainerCount, [&](uint16_t i, const Record& r) {
            if (Matches(r, name, length)) {
                if (r[2] == kStateActive) {
                    exists = true;
                    return ScanStep::kStop;
                }
                if (r[2] == kStateFree) {
                    chosen = i;
                    return ScanStep::kStop;
                }
            } else if (r[2] == kStateFree && first_free == 0) {
                first_free = i;
            }
            return ScanStep::kNext;
        }, stopped_at);
        if (st != qx::kSwSuccess) return m_Status = st;
        if (exists) return m_Status = qx::kStContainerExists;
        number = chosen ? chosen : first_free;
        if (number == 0) return m_Status = qx::kSwNotEnoughMemory;
    }
    if (number > L::kMaxContainers) return m_Status = qx::kSwNotEnoughMemory;

    const auto id = L::ContainerId(number);
    Record r;
    r.fill(0xFF);
    r[0] = id[0];
    r[1] = id[1];
    r[2] = kStateActive;
    r[3] = static_cast<uint8_t>(length);
    std::copy_n(name, length, r.begin() + 4);
    if (Update_ContainerList(r.data(), L::kRecordLength, static_cast<int16_t>(number)) != qx::kSwSuccess)
        return m_Status;

    // A directory without content is rebuilt. A rebuild the card refuses (no room, a right
    // it does not grant for the key pair) is reported: the container is then not usable,
    // whatever the last SELECT says.
    Select_File(id.data());
    if (Select_File(L::kKeyPropertyFile.data()) == qx::kSwFileNotFound &&
        CreateADF_keycontainer(id.data(), 0) != qx::kSwSuccess)
        return m_Status;
    return Select_File(id.data());
}

uint16_t CSmart_Key::Active_KeyContainer(const uint8_t* name, int16_t length) {
    qx::CardTransaction transaction(m_hReader);
    if (!ValidName(name, length)) return m_Status = qx::kStRefused;
    if (length < 2) return m_Status = qx::kStRefused;
    const uint16_t limit = qx::SingleContainerMode() ? std::min<uint16_t>(2, qx::g_ContainerCount)
                                                      : qx::g_ContainerCount;
    Record found{};
    uint16_t hit = 0;
    const auto matching = [&](const Record& r) { return Matches(r, name, length); };
    if (const uint16_t st = FindRecord(*this, limit, matching, found, hit); st != qx::kSwSuccess)
        return m_Status = st;
    if (hit == 0) return m_Status = qx::kStContainerNotFound;
    found[2] = kStateActive;
    return Update_ContainerList(found.data(), L::kRecordLength, static_cast<int16_t>(hit));
}

uint16_t CSmart_Key::Revoke_KeyContainer(const uint8_t* name, int16_t length) {
    qx::CardTransaction transaction(m_hReader);
    if (!ValidName(name, length)) return m_Status = qx::kStRefused;
    if (length < 2) return m_Status = qx::kStRefused;
    if (qx::g_ContainerCount == 0) return m_Status;
    Record found{};
    uint16_t hit = 0;
    const auto matching = [&](const Record& r) { return Matches(r, name, length); };
    if (const uint16_t st = FindRecord(*this, qx::g_ContainerCount, matching, found, hit); st != qx::kSwSuccess)
        return m_Status = st;
    if (hit == 0) return m_Status = qx::kStContainerNotFound;
    if (found[2] == kStateFree) return m_Status = qx::kStContainerFree;
    found[2] = kStateFree;
    if (Update_ContainerList(found.data(), L::kRecordLength, static_cast<int16_t>(hit)) != qx::kSwSuccess)
        return m_Status;
    if (Select_File(found.data()) != qx::kSwSuccess) return m_Status;
    if (External_Authenticate(L::kAuthContainerMasterKey) != qx::kSwSuccess) return m_Status;
    return Clear_DF();
}
