// State of the PKCS#11 module: slots (one per reader port), sessions, and the guard every
// entry point runs its body under.
//
// Locking: the module lock (`Module::mutex`) guards the slot list, the session table and
// the handle counter and is held only briefly. Each slot has its own lock, held for every
// card operation on that slot. The library's capability flags are process-wide and set by
// each connection, so a slot whose card type decides them differently from the last
// connection reconnects under the exclusive flags lock; slots of one kind run in parallel
// under the shared one.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include <qxapp/smart_key.h>

namespace qx::p11 {

using Bytes = std::vector<uint8_t>;

// Bytes wiped when released (PINs, plaintexts).
class Secret {
public:
    Secret() = default;
    Secret(const uint8_t* data, size_t n) : bytes_(data, data + n) {}
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { Clear(); }
    void Assign(const uint8_t* data, size_t n) { Clear(); bytes_.assign(data, data + n); }
    void Clear();
    const Bytes& bytes() const { return bytes_; }
    bool empty() const { return bytes_.empty(); }

private:
    Bytes bytes_;
};

enum class ObjectKind : uint8_t { kPrivateKey = 1, kPublicKey = 2, kCertificate = 3 };

// What one active key container shows: its key pair and, when stored, its certificate.
struct Container {
    int number = 0;               // 1..10: directory AD F0+n, list record n
    std::string name;             // the list record's name: CKA_LABEL
    int16_t kind = 0;             // 0 exchange key (sign, decrypt), 1 signature key (sign)
    uint32_t bits = 0;
    Bytes modulus;                // big-endian
    Bytes exponent;               // big-endian, no leading zeros
    Bytes id;                     // CKA_ID
    Bytes certificate;            // DER, empty when none is stored
};

// Object handles: slot port, container number and kind packed so that a handle names the
// same object for as long as the container holds it, across sessions.
CK_OBJECT_HANDLE MakeHandle(CK_SLOT_ID slot, int container, ObjectKind kind);
bool SplitHandle(CK_OBJECT_HANDLE handle, CK_SLOT_ID* slot, int* container, ObjectKind* kind);

constexpr CK_USER_TYPE kNobody = static_cast<CK_USER_TYPE>(-1);

struct Slot {
    explicit Slot(CK_SLOT_ID id) : id(id), key(static_cast<int16_t>(id)) {}

    CK_SLOT_ID id;                // the reader port
    std::mutex lock;              // every card operation on this slot
    CSmart_Key key;
    bool connected = false;       // port open and the card accepted
    bool kind_known = false;
    bool card_rsa = false;        // type H / I: RSA on the card
    uint8_t info[15] = {};        // GET INFO
    bool issued = false;
    CK_USER_TYPE login = kNobody;
    Secret so_pin;                // kept while the SO is logged in (C_InitPIN needs it)
    CK_FLAGS pin_flags = 0;       // CKF_USER_PIN_* and CKF_SO_PIN_* from the card's answers
    uint64_t epoch = 0;           // bumped on every (re)connection and removal
    bool objects_loaded = false;
    std::vector<Container> containers;
};

enum class Operation { kNone, kFind, kSign, kDecrypt, kDigest };

struct EvpMdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

struct Session {
    CK_SESSION_HANDLE handle = 0;
    Slot* slot = nullptr;
    CK_FLAGS flags = 0;
    uint64_t epoch = 0;           // the slot's epoch when the session opened
    Operation op = Operation::kNone;
    std::vector<CK_OBJECT_HANDLE> found;
    size_t found_next = 0;
    CK_MECHANISM_TYPE mechanism = 0;
    CK_OBJECT_HANDLE key = 0;
    Secret data;                  // CKM_RSA_PKCS / X_509 multi-part input
    std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> md;

    void EndOperation();
};

struct Module {
    std::mutex mutex;
    bool initialized = false;
    std::vector<std::unique_ptr<Slot>> slots;
    std::map<CK_SESSION_HANDLE, std::shared_ptr<Session>> sessions;
    CK_SESSION_HANDLE next_handle = 1;   // never reused, even across C_Finalize
    std::shared_mutex flags;             // the library's process-wide capability flags
    std::optional<bool> flags_card_rsa;  // what the last connection set them to
};

Module& TheModule();

// Runs an entry point's body: no exception reaches the caller.
template <typename Body>
CK_RV Guarded(Body body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// Lookups under the module lock. CKR_CRYPTOKI_NOT_INITIALIZED before C_Initialize.
CK_RV FindSlot(CK_SLOT_ID id, Slot** slot);
CK_RV FindSession(CK_SESSION_HANDLE handle, std::shared_ptr<Session>* session);
// Closes every session of the slot (removal, C_CloseAllSessions).
void DropSessions(Slot* slot);

// Card access on a slot, with the slot lock held by the caller. Connect opens the port and
// identifies the card if that is not done; EnsureFlags reconnects when the process-wide
// flags were last set by a card of the other kind.
CK_RV Connect(Slot& slot);
void Disconnect(Slot& slot);
// Maps a status word of the library to a return value; reader statuses that mean the card
// went away also disconnect the slot and close its sessions.
CK_RV MapStatus(Slot& slot, uint16_t sw);
// Selects container n's directory (from the master file).
uint16_t SelectContainer(Slot& slot, int number);
CK_RV LoadObjects(Slot& slot);
const Container* FindContainer(const Slot& slot, int number);

// Checks a session for card work: its slot still has the card the session was opened on.
CK_RV CheckSession(const Session& session);

// Binds the module's reader wrapper (one port at a time per thread) and a dialog back end
// that shows nothing; restores the defaults.
void BindBackEnds();
void UnbindBackEnds();
// Reader ports that have a reader, in slot order.
std::vector<CK_SLOT_ID> ProbePorts();
// Connects with only `port` visible to the scan of Connect_Port.
uint32_t ConnectPinned(CSmart_Key& key, int16_t port);

// Runs body(session) with the session's slot lock held.
template <typename Body>
CK_RV WithSession(CK_SESSION_HANDLE handle, Body body) {
    std::shared_ptr<Session> session;
    if (CK_RV rv = FindSession(handle, &session); rv != CKR_OK) return rv;
    std::lock_guard lock(session->slot->lock);
    return body(*session);
}

// Space-padded copy of text into a fixed PKCS#11 field.
void PadField(CK_UTF8CHAR* field, size_t size, const std::string& text);

}  // namespace qx::p11
