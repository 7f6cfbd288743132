// How far a card was issued, read from its files with no key. Issuance writes in a fixed
// order (the master file, its keys, the container list, then each container directory
// followed by its list record), and each step is durable on its own: a card whose
// issuance stopped keeps a prefix of that order, which the checks below tell from the
// end of a whole issuance.
#include <qxapp/provisioning.h>

#include <array>

#include "issue/card_layout.h"

namespace qx {
namespace {

namespace L = layout;

// Free memory from GET INFO; false when it cannot be read.
bool FreeMemory(CSmart_Key& key, uint16_t* free, uint16_t* status) {
    uint8_t info[15] = {};
    int16_t length = 0;
    *status = key.Get_Info(info, &length);
    if (*status != kSwSuccess || length < 15) return false;
    *free = static_cast<uint16_t>(info[13] << 8 | info[14]);
    return true;
}

}  // namespace

uint16_t InspectIssuance(CSmart_Key& key, IssuanceState* state) {
    if (!state) return kStRefused;
    uint16_t st = key.Select_File(L::kMf.data());
    if (st == kSwFileNotFound) {
        *state = IssuanceState::kBlank;
        return kSwSuccess;
    }
    if (st != kSwSuccess) return st;

    // Records 1..written name their own containers; the first that does not ends the run.
    std::array<uint8_t, L::kRecordLength> record;
    int records = 0, written = 0;
    for (int n = 1; n <= L::kMaxContainers + 1; ++n) {
        int16_t length = 0;
        st = key.Read_ContainerList(record.data(), &length, static_cast<int16_t>(n));
        if (st == kStNoSuchRecord) break;
        // No list at all: the issuance stopped among the master file's keys.
        if (st == kSwFileNotFound && n == 1) {
            key.Select_File(L::kMf.data());
            *state = IssuanceState::kPartlyIssued;
            return kSwSuccess;
        }
        if (st != kSwSuccess) return st;
        records = n;
        const auto id = L::ContainerId(n);
        if (written == n - 1 && record[0] == id[0] && record[1] == id[1]) written = n;
    }

    bool partial = written == 0;
    if (!partial && written < records) {
        // The next container's directory made but its record not written, or not made
        // although there was room for it.
        const auto next = L::ContainerId(written + 1);
        st = key.Select_File(next.data());
        if (st == kSwSuccess) {
            partial = true;
        } else if (st != kSwFileNotFound) {
            return st;
        } else {
            uint16_t free = 0;
            if (!FreeMemory(key, &free, &st)) return st;
            partial = free > L::kContainerSize + L::kContainerOverhead;
        }
    }
    st = key.Select_File(L::kMf.data());
    if (st != kSwSuccess) return st;
    *state = partial ? IssuanceState::kPartlyIssued : IssuanceState::kIssued;
    return kSwSuccess;
}

}  // namespace qx
