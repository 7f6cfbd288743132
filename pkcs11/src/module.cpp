// General, slot, token, session and PIN entry points.
#include "module.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

#include <qxapp/status.h>
#include <qxapp/token_services.h>

namespace qx::p11 {

// Created on first use by a function-local static, so its construction is thread-safe; every
// lookup below then takes its mutex.
Module& TheModule() {
    // Never destroyed: an application may call C_Finalize from its own static destructors.
    static auto* module = new Module;
    return *module;
}

// The returned pointer is owned by m.slots and stays usable until C_Finalize moves the slots out
// and destroys them.
CK_RV FindSlot(CK_SLOT_ID id, Slot** slot) {
    Module& m = TheModule();
    std::lock_guard lock(m.mutex);
    if (!m.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    for (auto& s : m.slots)
        if (s->id == id) {
            *slot = s.get();
            return CKR_OK;
        }
    return CKR_SLOT_ID_INVALID;
}

// Hands out a shared_ptr copy, so a session erased by another thread stays alive for a caller
// still using it.
CK_RV FindSession(CK_SESSION_HANDLE handle, std::shared_ptr<Session>* session) {
    Module& m = TheModule();
    std::lock_guard lock(m.mutex);
    if (!m.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    const auto it = m.sessions.find(handle);
    if (it == m.sessions.end()) return CKR_SESSION_HANDLE_INVALID;
    *session = it->second;
    return CKR_OK;
}

// Removes every session of the slot; the login state is left for the caller to clear.
void DropSessions(Slot* slot) {
    Module& m = TheModule();
    std::lock_guard lock(m.mutex);
    std::erase_if(m.sessions, [slot](const auto& entry) { return entry.second->slot == slot; });
}

// A session stores the slot's epoch when it opens; once the slot is disconnected or its epoch
// moves on, every older session reports CKR_DEVICE_REMOVED.
CK_RV CheckSession(const Session& session) {
    if (!session.slot->connected || session.slot->epoch != session.epoch) return CKR_DEVICE_REMOVED;
    return CKR_OK;
}

namespace {

constexpr CK_VERSION kCryptokiVersion = {2, 40};
constexpr CK_VERSION kLibraryVersion = {0, 1};
constexpr CK_ULONG kMaxPin = 16;

// Uppercase hex, two digits per byte: {0x0A, 0xFF} gives "0AFF".
std::string Hex(const uint8_t* data, size_t n) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

// Used by C_Login to refuse an SO login while any read-only session of the slot is open.
bool ReadOnlySessionOpen(const Slot* slot) {
    Module& m = TheModule();
    std::lock_guard lock(m.mutex);
    for (const auto& [handle, s] : m.sessions)
        if (s->slot == slot && !(s->flags & CKF_RW_SESSION)) return true;
    return false;
}

// With rw_only only read-write sessions are counted; like ReadOnlySessionOpen it takes the module
// mutex, not the slot lock.
CK_ULONG SessionCount(const Slot* slot, bool rw_only) {
    Module& m = TheModule();
    std::lock_guard lock(m.mutex);
    CK_ULONG n = 0;
    for (const auto& [handle, s] : m.sessions)
        if (s->slot == slot && (!rw_only || (s->flags & CKF_RW_SESSION))) ++n;
    return n;
}

// The counter flags from the card's answer to a PIN proof.
void NotePinAnswer(Slot& slot, bool so, uint16_t sw) {
    const CK_FLAGS low = so ? CKF_SO_PIN_COUNT_LOW : CKF_USER_PIN_COUNT_LOW;
    const CK_FLAGS final_try = so ? CKF_SO_PIN_FINAL_TRY : CKF_USER_PIN_FINAL_TRY;
    const CK_FLAGS locked = so ? CKF_SO_PIN_LOCKED : CKF_USER_PIN_LOCKED;
    // All three flags of that PIN are cleared first, so success and unrelated statuses leave none
    // set.
    slot.pin_flags &= ~(low | final_try | locked);
    // 6983 and 63C0 (no tries left) mean locked; 63C1 sets count low and final try; 63C2 or more
    // sets count low only.
    if (sw == kSwAuthBlocked || sw == kSwVerifyFailed) slot.pin_flags |= locked | low;
    else if (IsVerifyFailed(sw)) slot.pin_flags |= (sw & 0x0F) == 1 ? (low | final_try) : low;
}

// The refusal value 0 means a PIN of the wrong length; 63C0 is matched as locked before the
// general 63Cx test turns other counts into CKR_PIN_INCORRECT.
CK_RV PinResult(Slot& slot, uint16_t sw) {
    if (sw == kSwSuccess) return CKR_OK;
    if (sw == kStRefused) return CKR_PIN_LEN_RANGE;
    if (sw == kSwAuthBlocked || sw == kSwVerifyFailed) return CKR_PIN_LOCKED;
    if (IsVerifyFailed(sw) || sw == 0x6300) return CKR_PIN_INCORRECT;
    return MapStatus(slot, sw);
}

// The card's proven state lasts until a reset: a logout resets it.
void ResetCard(Slot& slot) {
    uint8_t atr[64];
    int32_t length = 0;
    // The ATR, its length and the status are all discarded.
    slot.key.Reset_Card(atr, &length);
}

}  // namespace
}  // namespace qx::p11

using namespace qx::p11;

extern "C" {

CK_RV C_Initialize(CK_VOID_PTR init_args) {
    return Guarded([&]() -> CK_RV {
        if (init_args) {
            const auto* args = static_cast<CK_C_INITIALIZE_ARGS*>(init_args);
            if (args->pReserved) return CKR_ARGUMENTS_BAD;
            const bool any = args->CreateMutex || args->DestroyMutex || args->LockMutex || args->UnlockMutex;
            const bool all = args->CreateMutex && args->DestroyMutex && args->LockMutex && args->UnlockMutex;
            // Mutex callbacks must be given all together or not at all.
            if (any && !all) return CKR_ARGUMENTS_BAD;
            // Only the operating system's locks are used: callers' mutex functions alone
            // cannot be honoured.
            if (all && !(args->flags & CKF_OS_LOCKING_OK)) return CKR_CANT_LOCK;
        }
        Module& m = TheModule();
        std::lock_guard lock(m.mutex);
        if (m.initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
        BindBackEnds();
        m.slots.clear();
        for (const CK_SLOT_ID port : ProbePorts()) m.slots.push_back(std::make_unique<Slot>(port));
        m.flags_card_rsa.reset();
        m.initialized = true;
        return CKR_OK;
    });
}

CK_RV C_Finalize(CK_VOID_PTR reserved) {
    return Guarded([&]() -> CK_RV {
        if (reserved) return CKR_ARGUMENTS_BAD;
        Module& m = TheModule();
        std::vector<std::unique_ptr<Slot>> slots;
        {
            std::lock_guard lock(m.mutex);
            if (!m.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
            // The module is marked uninitialised and its sessions and slots taken out under the
            // mutex; each slot is then disconnected under its own lock, outside the module mutex,
            // before the back ends are unbound.
            m.initialized = false;
            m.sessions.clear();
            slots.swap(m.slots);
        }
        for (auto& slot : slots) {
            std::lock_guard lock(slot->lock);
            Disconnect(*slot);
        }
        slots.clear();
        UnbindBackEnds();
        return CKR_OK;
    });
}

CK_RV C_GetInfo(CK_INFO_PTR info) {
    return Guarded([&]() -> CK_RV {
        {
            Module& m = TheModule();
            std::lock_guard lock(m.mutex);
            if (!m.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        if (!info) return CKR_ARGUMENTS_BAD;
        std::memset(info, 0, sizeof *info);
        info->cryptokiVersion = kCryptokiVersion;
        PadField(info->manufacturerID, sizeof info->manufacturerID, "QXapp");
        PadField(info->libraryDescription, sizeof info->libraryDescription, "QXapp PKCS#11 module");
        info->libraryVersion = kLibraryVersion;
        return CKR_OK;
    });
}

CK_RV C_GetSlotList(CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    return Guarded([&]() -> CK_RV {
        if (!count) return CKR_ARGUMENTS_BAD;
        // Slot pointers are copied under the module mutex and each presence check runs under that
        // slot's own lock, so card traffic never holds the module mutex.
        std::vector<Slot*> slots;
        {
            Module& m = TheModule();
            std::lock_guard lock(m.mutex);
            if (!m.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
            for (auto& s : m.slots) slots.push_back(s.get());
        }
        std::vector<CK_SLOT_ID> ids;
        for (Slot* s : slots) {
            // With token_present a slot whose Connect fails is left out; otherwise every slot is
            // listed without touching the card.
            if (token_present) {
                std::lock_guard lock(s->lock);
                if (Connect(*s) != CKR_OK) continue;
            }
            ids.push_back(s->id);
        }
        const CK_ULONG capacity = *count;
        *count = ids.size();
        if (!list) return CKR_OK;
        if (capacity < ids.size()) return CKR_BUFFER_TOO_SMALL;
        std::copy(ids.begin(), ids.end(), list);
        return CKR_OK;
    });
}

CK_RV C_GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
    return Guarded([&]() -> CK_RV {
        Slot* slot = nullptr;
        if (CK_RV rv = FindSlot(id, &slot); rv != CKR_OK) return rv;
        if (!info) return CKR_ARGUMENTS_BAD;
        std::memset(info, 0, sizeof *info);
        PadField(info->slotDescription, sizeof info->slotDescription, "QXapp reader port " + std::to_string(id));
        PadField(info->manufacturerID, sizeof info->manufacturerID, "QXapp");
        info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
        std::lock_guard lock(slot->lock);
        if (Connect(*slot) == CKR_OK) info->flags |= CKF_TOKEN_PRESENT;
        return CKR_OK;
    });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
    return Guarded([&]() -> CK_RV {
        Slot* slot = nullptr;
        if (CK_RV rv = FindSlot(id, &slot); rv != CKR_OK) return rv;
        if (!info) return CKR_ARGUMENTS_BAD;
        std::lock_guard lock(slot->lock);
        if (CK_RV rv = Connect(*slot); rv != CKR_OK) return rv;
        std::memset(info, 0, sizeof *info);
        // Info bytes 4 to 12 give 18 hex digits; the label shows them all and the 16-character
        // serial field takes the last 16.
        const std::string serial = Hex(slot->info + 4, 9);
        PadField(info->label, sizeof info->label, "QXapp " + serial);
        PadField(info->manufacturerID, sizeof info->manufacturerID, "QXapp");
        // Byte 3 is shown as a single character after the model name.
        PadField(info->model, sizeof info->model, std::string("QX token ") + static_cast<char>(slot->info[3]));
        PadField(info->serialNumber, sizeof info->serialNumber, serial.substr(serial.size() - 16));
        info->flags = CKF_RNG | slot->pin_flags;
        if (slot->issued) info->flags |= CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
        info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
        info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
        info->ulSessionCount = SessionCount(slot, false);
        info->ulRwSessionCount = SessionCount(slot, true);
        info->ulMaxPinLen = kMaxPin;
        info->ulMinPinLen = 1;
        // Bytes 13 and 14 are big-endian: 0x12 and 0x34 give 4660, reported as both free public
        // and free private memory.
        const CK_ULONG free_memory = (static_cast<CK_ULONG>(slot->info[13]) << 8) | slot->info[14];
        info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
        info->ulFreePublicMemory = free_memory;
        info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
        info->ulFreePrivateMemory = free_memory;
        // Bytes 0 and 1 serve as both hardware and firmware version.
        info->hardwareVersion = {slot->info[0], slot->info[1]};
        info->firmwareVersion = {slot->info[0], slot->info[1]};
        return CKR_OK;
    });
}

CK_RV C_OpenSession(CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR out) {
    return Guarded([&]() -> CK_RV {
        Slot* slot = nullptr;
        if (CK_RV rv = FindSlot(id, &slot); rv != CKR_OK) return rv;
        if (!out) return CKR_ARGUMENTS_BAD;
        // CKF_SERIAL_SESSION is compulsory; only it and CKF_RW_SESSION are kept in the session's
        // flags.
        if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
        uint64_t epoch = 0;
        {
            std::lock_guard lock(slot->lock);
            if (CK_RV rv = Connect(*slot); rv != CKR_OK) return rv;
            // While an SO is logged in, only read-write sessions may open.
            if (slot->login == CKU_SO && !(flags & CKF_RW_SESSION)) return CKR_SESSION_READ_WRITE_SO_EXISTS;
            // The epoch is captured under the slot lock so CheckSession can later spot a
            // reconnection.
            epoch = slot->epoch;
        }
        auto session = std::make_shared<Session>();
        session->slot = slot;
        session->flags = flags & (CKF_SERIAL_SESSION | CKF_RW_SESSION);
        session->epoch = epoch;
        Module& m = TheModule();
        std::lock_guard lock(m.mutex);
        // Initialisation is checked again because the module mutex was not held while connecting;
        // handles come from an increasing counter.
        if (!m.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
        session->handle = m.next_handle++;
        m.sessions[session->handle] = session;
        *out = session->handle;
        return CKR_OK;
    });
}

CK_RV C_CloseSession(CK_SESSION_HANDLE handle) {
    return Guarded([&]() -> CK_RV {
        Module& m = TheModule();
        Slot* slot = nullptr;
        bool last = false;
        {
            std::lock_guard lock(m.mutex);
            if (!m.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
            const auto it = m.sessions.find(handle);
            if (it == m.sessions.end()) return CKR_SESSION_HANDLE_INVALID;
            slot = it->second->slot;
            m.sessions.erase(it);
            // Whether this was the slot's last session is decided in the same locked section as
            // the erase.
            last = std::none_of(m.sessions.begin(), m.sessions.end(),
                                [slot](const auto& e) { return e.second->slot == slot; });
        }
        // The login state belongs to the application's sessions: it ends with the last one.
        if (last) {
            std::lock_guard lock(slot->lock);
            // Logging out wipes the user PIN cache and the SO PIN copy and resets the card, which
            // keeps what was proved until a reset.
            if (slot->login != kNobody) {
                qx::ForgetUserPin(slot->key);
                slot->so_pin.Clear();
                slot->login = kNobody;
                if (slot->connected) ResetCard(*slot);
            }
        }
        return CKR_OK;
    });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID id) {
    return Guarded([&]() -> CK_RV {
        Slot* slot = nullptr;
        if (CK_RV rv = FindSlot(id, &slot); rv != CKR_OK) return rv;
        DropSessions(slot);
        std::lock_guard lock(slot->lock);
        // Caches are wiped whether or not anyone was logged in; the card is reset only if someone
        // was and the slot is connected.
        qx::ForgetUserPin(slot->key);
        slot->so_pin.Clear();
        if (slot->login != kNobody && slot->connected) ResetCard(*slot);
        slot->login = kNobody;
        return CKR_OK;
    });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO_PTR info) {
    return Guarded([&]() -> CK_RV {
        std::shared_ptr<Session> session;
        if (CK_RV rv = FindSession(handle, &session); rv != CKR_OK) return rv;
        if (!info) return CKR_ARGUMENTS_BAD;
        std::lock_guard lock(session->slot->lock);
        info->slotID = session->slot->id;
        info->flags = session->flags;
        info->ulDeviceError = 0;
        const bool rw = session->flags & CKF_RW_SESSION;
        switch (session->slot->login) {
        case CKU_USER: info->state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS; break;
        // An SO login always reports the read-write state: SO login is refused while read-only
        // sessions exist, and read-only sessions cannot open during it.
        case CKU_SO: info->state = CKS_RW_SO_FUNCTIONS; break;
        default: info->state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION; break;
        }
        return CKR_OK;
    });
}

CK_RV C_Login(CK_SESSION_HANDLE handle, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pin_length) {
    return Guarded([&]() -> CK_RV {
        std::shared_ptr<Session> session;
        if (CK_RV rv = FindSession(handle, &session); rv != CKR_OK) return rv;
        if (!pin && pin_length) return CKR_ARGUMENTS_BAD;
        // CKU_CONTEXT_SPECIFIC is answered with CKR_OPERATION_NOT_INITIALIZED; any other unknown
        // type is invalid.
        if (user != CKU_USER && user != CKU_SO) return user == CKU_CONTEXT_SPECIFIC ? CKR_OPERATION_NOT_INITIALIZED
                                                                                   : CKR_USER_TYPE_INVALID;
        // Checked before the slot lock is taken, since ReadOnlySessionOpen takes the module mutex.
        if (user == CKU_SO && ReadOnlySessionOpen(session->slot)) return CKR_SESSION_READ_ONLY_EXISTS;
        Slot& slot = *session->slot;
        std::lock_guard lock(slot.lock);
        if (CK_RV rv = CheckSession(*session); rv != CKR_OK) return rv;
        if (CK_RV rv = Connect(slot); rv != CKR_OK) return rv;
        // Login state is per slot and shared by all its sessions: a second login of the same or
        // another type is refused before the PIN length is checked.
        if (slot.login == user) return CKR_USER_ALREADY_LOGGED_IN;
        if (slot.login != kNobody) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
        if (pin_length == 0 || pin_length > kMaxPin) return CKR_PIN_LEN_RANGE;
        const std::span<const uint8_t> typed(pin, pin_length);
        const uint16_t sw = user == CKU_USER ? qx::LoginUser(slot.key, typed) : qx::ProveAdminPin(slot.key, typed);
        // Counter flags are updated from every answer, including refusals, which leave them
        // cleared.
        NotePinAnswer(slot, user == CKU_SO, sw);
        if (sw != qx::kSwSuccess) return PinResult(slot, sw);
        slot.login = user;
        // The SO PIN is kept for C_InitPIN, which must present it to the card again; the user PIN
        // stays in the key's cache set by LoginUser.
        if (user == CKU_SO) slot.so_pin.Assign(pin, pin_length);
        return CKR_OK;
    });
}

CK_RV C_Logout(CK_SESSION_HANDLE handle) {
    return Guarded([&]() -> CK_RV {
        std::shared_ptr<Session> session;
        if (CK_RV rv = FindSession(handle, &session); rv != CKR_OK) return rv;
        Slot& slot = *session->slot;
        std::lock_guard lock(slot.lock);
        if (slot.login == kNobody) return CKR_USER_NOT_LOGGED_IN;
        qx::ForgetUserPin(slot.key);
        slot.so_pin.Clear();
        slot.login = kNobody;
        if (slot.connected) ResetCard(slot);
        return CKR_OK;
    });
}

CK_RV C_SetPIN(CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR old_pin, CK_ULONG old_length, CK_UTF8CHAR_PTR new_pin,
               CK_ULONG new_length) {
    return Guarded([&]() -> CK_RV {
        std::shared_ptr<Session> session;
        if (CK_RV rv = FindSession(handle, &session); rv != CKR_OK) return rv;
        if ((!old_pin && old_length) || (!new_pin && new_length)) return CKR_ARGUMENTS_BAD;
        if (!(session->flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
        Slot& slot = *session->slot;
        std::lock_guard lock(slot.lock);
        if (CK_RV rv = CheckSession(*session); rv != CKR_OK) return rv;
        // The administrator PIN has no change command of its own on this card family.
        if (slot.login == CKU_SO) return CKR_FUNCTION_NOT_SUPPORTED;
        // Both PINs must be 1 to 16 bytes, the same range C_Login accepts.
        if (old_length == 0 || old_length > kMaxPin || new_length == 0 || new_length > kMaxPin)
            return CKR_PIN_LEN_RANGE;
        const uint16_t sw = slot.key.ChangePin(old_pin, static_cast<uint32_t>(old_length), new_pin,
                                               static_cast<uint32_t>(new_length));
        // The proof of the old PIN is what the counter flags report on.
        if (sw == qx::kSwSuccess || qx::IsVerifyFailed(sw) || sw == qx::kSwAuthBlocked) NotePinAnswer(slot, false, sw);
        // A successful change caches the new PIN; only a logged-in user keeps it.
        if (slot.login != CKU_USER) qx::ForgetUserPin(slot.key);
        // Statuses map as for C_Login: 63Cx is CKR_PIN_INCORRECT, 6983 or 63C0 CKR_PIN_LOCKED, 0
        // CKR_PIN_LEN_RANGE.
        return PinResult(slot, sw);
    });
}

CK_RV C_InitPIN(CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR pin, CK_ULONG pin_length) {
    return Guarded([&]() -> CK_RV {
        std::shared_ptr<Session> session;
        if (CK_RV rv = FindSession(handle, &session); rv != CKR_OK) return rv;
        if (!pin && pin_length) return CKR_ARGUMENTS_BAD;
        if (!(session->flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
        Slot& slot = *session->slot;
        std::lock_guard lock(slot.lock);
        if (CK_RV rv = CheckSession(*session); rv != CKR_OK) return rv;
        // The SO login is required because the SO PIN kept at C_Login goes into the unblock
        // command.
        if (slot.login != CKU_SO) return CKR_USER_NOT_LOGGED_IN;
        if (pin_length == 0 || pin_length > kMaxPin) return CKR_PIN_LEN_RANGE;
        // L1, administrator PIN, L2, new user PIN: the unblock input.
        const qx::p11::Bytes& admin = slot.so_pin.bytes();
        Secret input;
        qx::p11::Bytes buffer;
        // Example: SO PIN "1234" and new PIN "56789" give 04 '1234' 05 '56789', 11 bytes; each
        // length fits one byte because both PINs are at most 16 bytes.
        buffer.push_back(static_cast<uint8_t>(admin.size()));
        buffer.insert(buffer.end(), admin.begin(), admin.end());
        buffer.push_back(static_cast<uint8_t>(pin_length));
        buffer.insert(buffer.end(), pin, pin + pin_length);
        input.Assign(buffer.data(), buffer.size());
        OPENSSL_cleanse(buffer.data(), buffer.size());
        const uint16_t sw = slot.key.UnBlockPin(input.bytes().data(), static_cast<uint32_t>(input.bytes().size()));
        // The user PIN cache is wiped whatever the answer, so the user must log in again with the
        // new PIN.
        qx::ForgetUserPin(slot.key);
        if (sw == qx::kSwSuccess)
            slot.pin_flags &= ~(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
        return PinResult(slot, sw);
    });
}

}  // extern "C"
