// The library against a hostile card: a reader whose every answer (data and status word)
// comes from the fuzz input, driving public CSmart_Key methods the way an application
// does. Output buffers are heap blocks of exactly the size the header documents, so a
// write past one is a sanitizer report.
//
// Input: byte 0 gives the number of operations (1 to 8), the next bytes name them (see
// Run), and the rest is the card: each IfdTransmit takes a length n, then n answer bytes
// (fewer if the input ends), then SW1 SW2; an input that runs dry is a card taken away.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <qxapp/pin_ui.h>
#include <qxapp/reader.h>
#include <qxapp/smart_key.h>

#include "issue/card_master_key.h"
#include "session/bytes.h"
#include "session/capability_flags.h"
#include "session/trace.h"
#include "store/container_list.h"

namespace {

using qx::ByteView;

// Plays back the fuzz input as the card's answers, with one cursor that only moves forward across
// every call of a run. Port operations consume no input; each transmit of a command of at least
// four bytes consumes one length byte, the answer and two status bytes.
class HostileReader final : public qx::ReaderLibrary {
public:
    explicit HostileReader(ByteView answers) : in_(answers) {}

    // Only port 21 opens, and it always gets the same handle; every other port reports that no
    // reader is there.
    uint16_t IfdOpenPort(int16_t port, uint16_t, int16_t, uint32_t* handle) override {
        if (port != 21 || !handle) return qx::kRdNoReader;
        *handle = kHandle;
        return qx::kSwSuccess;
    }
    // Close, time-out and card calls do nothing but check that they got the handle IfdOpenPort
    // gave out.
    uint16_t IfdClosePort(uint32_t handle) override { return Known(handle); }
    uint16_t IfdSetTimeOut(uint32_t handle, uint32_t, uint32_t) override { return Known(handle); }
    uint16_t IfdOpenCard(uint32_t handle, int16_t) override { return Known(handle); }
    uint16_t IfdCloseCard(uint32_t handle, int16_t) override { return Known(handle); }
    // The ATR is fixed and takes nothing from the input, so a reset always succeeds; the caller's
    // buffer must hold its 14 bytes.
    uint16_t IfdResetCard(uint32_t handle, uint8_t* atr, int16_t* atr_length, int16_t) override {
        if (handle != kHandle || !atr || !atr_length) return qx::kRdInvalidHandle;
        static constexpr uint8_t kAtr[] = {0x3B, 0x6A, 0x00, 0x00, 'Q', 'X', 'V', 'T', 'O', 'K', 'E', 'N', '1', '0'};
        std::memcpy(atr, kAtr, sizeof kAtr);
        *atr_length = sizeof kAtr;
        return qx::kSwSuccess;
    }
    // Example: with the input 02 AA BB 90 00, the answer is AA BB and the status 90 00. With 05 AA
    // BB 90 00, n is cut to the 4 bytes left, the status bytes are taken as data, and the card
    // counts as removed.
    uint16_t IfdTransmit(uint32_t handle, const uint8_t* command, int16_t command_length, uint8_t* response,
                         int16_t* response_length, int16_t) override {
        if (handle != kHandle || !response_length) return qx::kRdInvalidHandle;
        // The capacity is read before the length is cleared, so every failure below reports an
        // empty answer.
        const int16_t capacity = *response_length;
        *response_length = 0;
        // A short or missing command is refused before the cursor moves, so it costs no answer
        // bytes.
        if (!command || command_length < 4) return qx::kRdTransmission;
        // Once the input is used up, this and every later transmit see a card taken away.
        if (pos_ >= in_.size()) return qx::kRdCardReset;
        size_t n = in_[pos_++];
        n = std::min(n, in_.size() - pos_);
        const ByteView data = in_.subspan(pos_, n);
        pos_ += n;
        // Moving the cursor to the end keeps every later transmit on this same path, even if a
        // single byte is left.
        if (in_.size() - pos_ < 2) {
            pos_ = in_.size();
            return qx::kRdCardReset;
        }
        // SW1 is the high byte of the status.
        const uint16_t sw = static_cast<uint16_t>(in_[pos_] << 8 | in_[pos_ + 1]);
        pos_ += 2;
        // The reader's contract: never more than the caller's capacity.
        if (n > static_cast<size_t>(std::max<int16_t>(capacity, 0)) || (!response && n)) return qx::kRdAnswerTooLarge;
        if (n) std::memcpy(response, data.data(), n);
        *response_length = static_cast<int16_t>(n);
        // The status word is returned as it stands, so the library sees whatever status the input
        // chose, success or not.
        return sw;
    }

private:
    static constexpr uint32_t kHandle = 7;
    uint16_t Known(uint32_t handle) const { return handle == kHandle ? qx::kSwSuccess : qx::kRdInvalidHandle; }
    ByteView in_;
    size_t pos_ = 0;
};

// A user who types 1234 and confirms every box.
class SteadyUser final : public qx::PinUi {
public:
    // Returning 1 is OK in the PinUi contract, so no prompt is ever cancelled.
    int PromptPin(const std::string&, const std::string&, std::string& pin) override {
        pin = "1234";
        return 1;
    }
    int PromptTwoPins(const std::string&, const std::string&, const std::string&, const std::string&,
                      std::string& admin, std::string& user) override {
        // These are the same administrator and user PINs that the UnBlockPin input of operation 19
        // carries.
        admin = "88888888";
        user = "1234";
        return 1;
    }
    int ShowMessage(const std::string&, const std::string&) override { return 1; }
    void ShowWait(const std::string&) override {}
    void CloseWait() override {}
};

// Exactly n bytes on the heap.
std::unique_ptr<uint8_t[]> Buffer(size_t n) { return std::make_unique<uint8_t[]>(n); }

// Sized as key_records.h documents for a 1024-bit key: a 129-byte modulus, a 5-byte exponent and
// 65 bytes for each CRT part of 64 bytes. Bits start at 0, meaning no key.
struct KeyBuffers {
    std::unique_ptr<uint8_t[]> modulus = Buffer(129), exponent = Buffer(5);
    std::unique_ptr<uint8_t[]> p = Buffer(65), q = Buffer(65), d1 = Buffer(65), d2 = Buffer(65), c = Buffer(65);
    PUBLIC_KEY public_key{0, modulus.get(), exponent.get()};
    // The records never own their buffers, so this modulus has no unique_ptr and the destructor
    // frees it.
    PRIVATE_KEY private_key{0, Buffer(129).release(), p.get(), q.get(), d1.get(), d2.get(), c.get()};
    ~KeyBuffers() { delete[] private_key.modulus; }
};

// Spells the name of the active container of an issued card.
const uint8_t kCsp[] = {'Q', 'X', ' ', 'C', 'S', 'P'};
const uint8_t kName[] = {'f', 'u', 'z', 'z'};
// A fixed 20-byte input used as the digest to sign and as the data to encrypt or wrap.
const uint8_t kDigest[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

// op % 24 picks the operation, and op / 24 picks a variant for operations 1, 4 and 23. Example: op
// 49 is operation 1 with record 3 (49 = 2 × 24 + 1).
void Run(CSmart_Key& key, uint8_t op) {
    switch (op % 24) {
        case 0: {
            // Room for ten 128-byte records (10 × 128 = 1280), the list of a full-size card.
            auto out = Buffer(1280);
            int16_t length = 0;
            key.Read_ContainerList(out.get(), &length, 0);
            break;
        }
        case 1: {
            auto out = Buffer(128);
            int16_t length = 0;
            // The index runs from 1 (op 1) to 11 (op 241), one past the ten records.
            key.Read_ContainerList(out.get(), &length, 1 + op / 24);
            break;
        }
        case 2: {
            uint8_t id[2];
            key.Select_KeyContainer(kCsp, sizeof kCsp, id);
            break;
        }
        case 3: key.VerifyPin(); break;
        case 4: {
            KeyBuffers k;
            key.Get_PublicKey(&k.public_key, op / 24 % 2);
            break;
        }
        case 5: {
            RSA_KEY_PROPERTY property{};
            key.Read_RSAKeyProperty(&property);
            int16_t exchange = 0, sign = 0;
            key.KeyIsValid(&exchange, &sign);
            break;
        }
        case 6: case 7: {
            auto signature = Buffer(128);
            uint32_t length = 128;
            if (op % 24 == 6) key.DigitalSign_Signkey(kDigest, sizeof kDigest, signature.get(), &length);
            else key.DigitalSign_Exchangekey(kDigest, sizeof kDigest, signature.get(), &length);
            break;
        }
        case 8: case 9: {
            auto out = Buffer(2048);
            uint32_t length = 2048;
            if (op % 24 == 8) key.Read_CerFileEx(out.get(), &length);
            else key.Read_CerFileSi(out.get(), &length);
            break;
        }
        case 10: {
            auto out = Buffer(12);
            uint32_t length = 12;
            key.Read_CSPinfoFile(out.get(), &length);
            break;
        }
        case 11: {
            auto block = Buffer(128), enciphered = Buffer(16), out = Buffer(16);
            uint32_t length = 16;
            key.Open_Envelope(block.get(), enciphered.get(), 16, out.get(), &length);
            break;
        }
        case 12: {
            auto enciphered = Buffer(24), block = Buffer(128);
            uint32_t length = 24;
            key.Generate_Envelope(kDigest, sizeof kDigest, enciphered.get(), &length, block.get());
            break;
        }
        case 13: {
            // The output is one byte shorter than the 128-byte input, and the length passed says
            // so.
            auto in = Buffer(128), out = Buffer(127);
            uint32_t length = 127;
            key.RSA_Decrypt(in.get(), 128, out.get(), &length);
            break;
        }
        case 14: {
            auto out = Buffer(128);
            uint32_t length = 128;
            key.RSA_Encrypt(kDigest, sizeof kDigest, out.get(), &length);
            break;
        }
        case 15: {
            auto signature = Buffer(128);
            key.VerifySign_Signkey(signature.get(), 128, kDigest, sizeof kDigest);
            break;
        }
        case 16: {
            int16_t exchange = 0, sign = 0;
            key.CERIsValid(&exchange, &sign);
            break;
        }
        case 17: {
            auto info = Buffer(15);
            int16_t length = 0;
            key.Get_Info(info.get(), &length);
            break;
        }
        case 18: {
            const uint8_t old_pin[] = {'1', '2', '3', '4'}, new_pin[] = {'5', '6', '7', '8'};
            key.ChangePin(old_pin, sizeof old_pin, new_pin, sizeof new_pin);
            break;
        }
        case 19: {
            // Length-prefixed PINs: 8 then the administrator PIN, 4 then the user PIN, 14 bytes in
            // all.
            const uint8_t input[] = {8, '8', '8', '8', '8', '8', '8', '8', '8', 4, '1', '2', '3', '4'};
            key.UnBlockPin(input, sizeof input);
            break;
        }
        case 20: key.Create_KeyContainer(kName, sizeof kName); break;
        case 21: key.Revoke_KeyContainer(kName, sizeof kName); break;
        case 22: {
            // Larger than the 14-byte ATR the reader returns.
            auto atr = Buffer(52);
            int32_t length = 0;
            key.Reset_Card(atr.get(), &length);
            break;
        }
        case 23: {
            KeyBuffers k;
            // The key type runs from 0 to 3: op 23 gives 0 and op 47 gives 1.
            key.GenerateRSAKey_LoadPub(&k.public_key, static_cast<int16_t>(op / 24 % 4));
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // No issuer key, no trace, no dialog that waits.
    ::setenv("QXAPP_SYSCONFDIR", "/nonexistent/qxapp-fuzz", 1);
    qx::trace::Configure("");
    qx::BindPinUi(std::make_shared<SteadyUser>());
    return 0;
}

// Byte 0 gives the count, the next count bytes are operations and the rest is the card, which may
// be empty, so every transmit sees a card taken away.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // Example: a first byte of 0A gives 10 % 8 + 1 = 3 operations.
    const size_t count = data[0] % 8 + 1;
    if (size < 1 + count) return 0;
    const ByteView ops(data + 1, count);

    // These process-wide values are set again for every input, since Connect_Port and earlier runs
    // write them.
    qx::SetHostCapabilities();
    qx::g_ContainerCount = 10;
    qx::g_PinPromptArmed = 1;
    qx::g_CardMasterKey = qx::layout::kDefaultCardKey;
    auto reader = std::make_shared<HostileReader>(ByteView(data + 1 + count, size - 1 - count));
    qx::BindReaderLibrary(reader);
    {
        CSmart_Key key;
        // The result is ignored: the operations run even when connecting failed.
        key.Connect_Port(21);
        for (uint8_t op : ops) Run(key, op);
        // The block ends the key object while the hostile reader is still bound, so its destructor
        // still talks to that reader.
        key.DisConnect();
    }
    qx::BindReaderLibrary(nullptr);
    return 0;
}
