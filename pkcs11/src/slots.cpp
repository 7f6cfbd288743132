// Slots: the module's reader and dialog back ends, connection, status mapping and the
// objects read from a token's key containers.
#include "module.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <qxapp/pin_ui.h>
#include <qxapp/reader.h>
#include <qxapp/reader_select.h>
#include <qxapp/status.h>
#include <qxapp/token_services.h>

namespace qx::p11 {
namespace {

// The port a thread is connecting to; every other port answers "no reader", so the scan
// of Connect_Port never moves on to another token.
thread_local int16_t t_pinned_port = -1;

// Everything passes through to the configured back end, transactions included (so a
// PC/SC reader keeps other clients out between the steps of one operation); only the
// slot's own port opens.
class PinnedReader final : public ForwardingReader {
public:
    using ForwardingReader::ForwardingReader;
    uint16_t IfdOpenPort(int16_t port, uint16_t baud, int16_t option, uint32_t* handle) override {
        if (port != t_pinned_port) return kRdNoReader;
        return ForwardingReader::IfdOpenPort(port, baud, option, handle);
    }
};

std::shared_ptr<ReaderLibrary>& Configured() {
    static std::shared_ptr<ReaderLibrary> reader;
    return reader;
}

bool IsVirtualBackEnd() {
    const char* env = std::getenv("QXAPP_READER");
    return env && std::string_view(env) == "virtual";
}

constexpr uint8_t kMasterFile[2] = {0x3F, 0x00};
constexpr int kMaxContainers = 10;
constexpr size_t kRecordLength = 128;
// How long a connection waits for a token that another process holds.
constexpr auto kBusyWait = std::chrono::seconds(3);

Bytes Trimmed(const uint8_t* data, size_t n) {
    size_t skip = 0;
    while (skip + 1 < n && data[skip] == 0) ++skip;
    return Bytes(data + skip, data + n);
}

// The exponent buffer: big-endian bytes left-aligned, then zero bytes.
Bytes ExponentValue(const uint8_t* buffer, size_t n) {
    size_t end = n;
    while (end > 0 && buffer[end - 1] == 0) --end;
    return Bytes(buffer, buffer + end);
}

// CKA_ID: a length byte 1..11 and that many bytes at the start of the container's CSP
// information file; anything else there is the application's own, and the ID is then
// the SHA-1 of the modulus.
Bytes ContainerId(Slot& slot, const Bytes& modulus) {
    uint8_t csp[12] = {};
    uint32_t length = 0;
    if (slot.key.Read_CSPinfoFile(csp, &length) == kSwSuccess && length >= 2 && csp[0] >= 1 &&
        csp[0] <= 11 && csp[0] < length)
        return Bytes(csp + 1, csp + 1 + csp[0]);
    Bytes id(SHA_DIGEST_LENGTH);
    SHA1(modulus.data(), modulus.size(), id.data());
    return id;
}

}  // namespace

void Secret::Clear() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
}

void Session::EndOperation() {
    op = Operation::kNone;
    found.clear();
    found_next = 0;
    data.Clear();
    md.reset();
}

void PadField(CK_UTF8CHAR* field, size_t size, const std::string& text) {
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

CK_OBJECT_HANDLE MakeHandle(CK_SLOT_ID slot, int container, ObjectKind kind) {
    return (static_cast<CK_OBJECT_HANDLE>(slot + 1) << 8) | (static_cast<CK_OBJECT_HANDLE>(container) << 2) |
           static_cast<CK_OBJECT_HANDLE>(kind);
}

bool SplitHandle(CK_OBJECT_HANDLE handle, CK_SLOT_ID* slot, int* container, ObjectKind* kind) {
    const auto k = static_cast<int>(handle & 3);
    const auto n = static_cast<int>((handle >> 2) & 0x3F);
    if ((handle >> 8) == 0 || k == 0 || n < 1 || n > kMaxContainers) return false;
    *slot = (handle >> 8) - 1;
    *container = n;
    *kind = static_cast<ObjectKind>(k);
    return true;
}

void BindBackEnds() {
    Configured() = CreateConfiguredReader();
    BindReaderLibrary(std::make_shared<PinnedReader>(Configured()));
    // A module has no user interface of its own: the PIN comes through C_Login, so every
    // dialog the library would show is answered Cancel.
    BindPinUi(CreateNoneUi());
}

void UnbindBackEnds() {
    BindReaderLibrary(nullptr);
    BindPinUi(nullptr);
    Configured().reset();
}

// PC/SC ports 21-24 are its readers 0-3 (ports 0-4 name the same readers again); virtual
// tokens are one image per port, so both ranges count there.
std::vector<CK_SLOT_ID> ProbePorts() {
    std::vector<int16_t> candidates = {21, 22, 23, 24};
    if (IsVirtualBackEnd())
        for (int16_t p = 0; p <= 4; ++p) candidates.push_back(p);
    std::vector<CK_SLOT_ID> ports;
    for (const int16_t port : candidates) {
        uint32_t handle = 0;
        const uint16_t sw = Configured()->IfdOpenPort(port, 9600, 0, &handle);
        if (sw == kSwSuccess) Configured()->IfdClosePort(handle);
        if (sw == kSwSuccess || sw == kRdInUse || sw == kRdNoCard) ports.push_back(static_cast<CK_SLOT_ID>(port));
    }
    return ports;
}

uint32_t ConnectPinned(CSmart_Key& key, int16_t port) {
    t_pinned_port = port;
    const uint32_t handle = key.Connect_Port(port);
    t_pinned_port = -1;
    return handle;
}

void Disconnect(Slot& slot) {
    uint32_t handle = 0;
    slot.key.Get_Handle(&handle);
    if (handle) slot.key.DisConnect();
    ForgetUserPin(slot.key);
    slot.connected = false;
    slot.login = kNobody;
    slot.so_pin.Clear();
    slot.objects_loaded = false;
    slot.containers.clear();
    ++slot.epoch;
}

CK_RV Connect(Slot& slot) {
    Module& m = TheModule();
    if (slot.connected) {
        if (m.flags_card_rsa == slot.card_rsa) return CKR_OK;
        // Another kind of card set the process-wide flags since: connect again to set
        // them back. The PIN cache lives in the object and survives; the card's proven
        // state does not, and the library proves the PIN again before each private use.
        std::unique_lock exclusive(m.flags);
        slot.key.DisConnect();
        if (ConnectPinned(slot.key, static_cast<int16_t>(slot.id)) == 0) {
            Disconnect(slot);
            return CKR_DEVICE_REMOVED;
        }
        m.flags_card_rsa = slot.card_rsa;
        return CKR_OK;
    }
    std::unique_lock exclusive(m.flags);
    const auto deadline = std::chrono::steady_clock::now() + kBusyWait;
    uint32_t handle = 0;
    for (;;) {
        handle = ConnectPinned(slot.key, static_cast<int16_t>(slot.id));
        if (handle != 0) break;
        uint32_t open = 0;
        slot.key.Get_Handle(&open);
        if (open) slot.key.DisConnect();  // a port that opened on a card we do not accept
        const uint16_t last = slot.key.B64_Code(0, 0, 0, 0, 0);
        if (last != kRdInUse || std::chrono::steady_clock::now() >= deadline) return CKR_TOKEN_NOT_PRESENT;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    int16_t length = sizeof slot.info;
    if (slot.key.Get_Info(slot.info, &length) != kSwSuccess || length < 15) {
        slot.key.DisConnect();
        return CKR_TOKEN_NOT_RECOGNIZED;
    }
    slot.card_rsa = slot.info[3] == 'I' || slot.info[3] == 'H';
    m.flags_card_rsa = slot.card_rsa;
    uint8_t record[kRecordLength];
    int16_t record_length = 0;
    slot.issued = slot.key.Read_ContainerList(record, &record_length, 1) == kSwSuccess;
    slot.connected = true;
    ++slot.epoch;
    return CKR_OK;
}

CK_RV MapStatus(Slot& slot, uint16_t sw) {
    switch (sw) {
    case kSwSuccess:
        return CKR_OK;
    case kRdNoReader:
    case kRdNoCard:
    case kRdCardReset:
    case kRdInvalidHandle:
    case kRdNoService:
        Disconnect(slot);
        DropSessions(&slot);
        return CKR_DEVICE_REMOVED;
    case kStPinCancelled:
    case kSwSecurityNotSatisfied:
        return CKR_USER_NOT_LOGGED_IN;
    case kSwAuthBlocked:
        return CKR_PIN_LOCKED;
    case kSwNotEnoughMemory:
        return CKR_DEVICE_MEMORY;
    case kMathBadInput:
        return CKR_DATA_INVALID;
    default:
        return CKR_DEVICE_ERROR;
    }
}

uint16_t SelectContainer(Slot& slot, int number) {
    const uint8_t directory[2] = {0xAD, static_cast<uint8_t>(0xF0 + number)};
    if (slot.key.Select_File(kMasterFile) != kSwSuccess) return slot.key.B64_Code(0, 0, 0, 0, 0);
    return slot.key.Select_File(directory);
}

// Every active container with a key pair. A container whose records cannot be read is
// left out rather than failing the whole token.
CK_RV LoadObjects(Slot& slot) {
    if (slot.objects_loaded) return CKR_OK;
    slot.containers.clear();
    if (!slot.issued) {
        slot.objects_loaded = true;
        return CKR_OK;
    }
    std::vector<uint8_t> list(kRecordLength * kMaxContainers);
    int16_t length = 0;
    const uint16_t sw = slot.key.Read_ContainerList(list.data(), &length, 0);
    if (sw != kSwSuccess) return MapStatus(slot, sw);
    const int records = std::min<int>(length / static_cast<int>(kRecordLength), kMaxContainers);
    for (int i = 0; i < records; ++i) {
        const uint8_t* r = list.data() + static_cast<size_t>(i) * kRecordLength;
        if (r[0] != 0xAD || r[1] <= 0xF0 || r[1] > 0xF0 + kMaxContainers || r[2] != 0x01 || r[3] == 0 ||
            r[3] > kRecordLength - 4)
            continue;
        Container c;
        c.number = r[1] - 0xF0;
        c.name.assign(reinterpret_cast<const char*>(r + 4), r[3]);
        const uint16_t selected = SelectContainer(slot, c.number);
        if (selected != kSwSuccess) {
            if (selected >= 0xE001 && selected <= 0xE00B) return MapStatus(slot, selected);
            continue;
        }
        int16_t exchange = 0, signature = 0;
        if (slot.key.KeyIsValid(&exchange, &signature) != kSwSuccess) continue;
        if (exchange == 1 || exchange == 2) c.kind = 0;
        else if (signature == 1 || signature == 2) c.kind = 1;
        else continue;
        uint8_t modulus[129] = {}, exponent[5] = {};
        PUBLIC_KEY pub{0, modulus, exponent};
        if (slot.key.Get_PublicKey(&pub, c.kind) != kSwSuccess || (pub.bits != 1024 && pub.bits != 512)) continue;
        c.bits = pub.bits;
        c.modulus.assign(modulus, modulus + pub.bits / 8);
        c.exponent = ExponentValue(exponent, 4);
        if (c.exponent.empty()) continue;
        c.exponent = Trimmed(c.exponent.data(), c.exponent.size());
        std::vector<uint8_t> certificate(2048);
        uint32_t certificate_length = 0;
        const uint16_t read = c.kind == 0 ? slot.key.Read_CerFileEx(certificate.data(), &certificate_length)
                                          : slot.key.Read_CerFileSi(certificate.data(), &certificate_length);
        if (read == kSwSuccess && certificate_length > 0 && certificate_length <= certificate.size())
            c.certificate.assign(certificate.begin(), certificate.begin() + certificate_length);
        c.id = ContainerId(slot, c.modulus);
        slot.containers.push_back(std::move(c));
    }
    // A stored ID that two containers share (the information file belongs to applications
    // too) gives way to the derived one, so that no ID ever names two key pairs.
    for (auto& c : slot.containers) {
        const auto same = std::count_if(slot.containers.begin(), slot.containers.end(),
                                        [&](const Container& o) { return o.id == c.id; });
        if (same > 1) {
            c.id.assign(SHA_DIGEST_LENGTH, 0);
            SHA1(c.modulus.data(), c.modulus.size(), c.id.data());
        }
    }
    slot.objects_loaded = true;
    return CKR_OK;
}

const Container* FindContainer(const Slot& slot, int number) {
    for (const auto& c : slot.containers)
        if (c.number == number) return &c;
    return nullptr;
}

}  // namespace qx::p11
