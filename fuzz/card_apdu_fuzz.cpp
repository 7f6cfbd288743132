// The card emulator on sequences of APDUs, from a blank card or an issued one.
//
// Input: one byte chooses the starting card (blank default; blank small with host RSA;
// issued small with on-card RSA; issued small with host RSA: PINs 88888888 / 1234, no
// issuer key), then steps:
//   00                    reset (RAM cleared)
//   01 key p2             EXTERNAL AUTHENTICATE 00 82 00 p2 with a known key, the
//                         cryptogram computed from a real GET CHALLENGE (a fuzzer cannot
//                         guess 3DES, and without this nothing behind a key is reached)
//   02 key cla ins p1 p2 n entry(n)
//                         a command in secure-messaging form (WRITE KEY, UNBLOCK): the
//                         block L ‖ entry ‖ 80 00.. enciphered and MACed under a known key
//   03..FE                one raw APDU of that many bytes, which follow (03: skipped,
//                         as the reader refuses commands shorter than 4 bytes)
//   FF n                  one raw APDU of 255 + n bytes (at most 262)
// Known keys: 0 the transport key (zeros), 1 the default card key (card master key,
// key 03, container master keys of an issued card), 2 the PIN-change key, 3 and 4 the
// user and administrator PIN keys of the issued cards.
//
// Checked after every command: an answer of at most 256 bytes; and, when EEPROM changed,
// that the state encodes into an image that decodes back to exactly it (the property a
// commit relies on: the card must refuse what its image cannot hold, before the commit
// has to).
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <qxapp/provisioning.h>
#include <qxapp/smart_key.h>
#include <qxtoken/token.h>

#include "card.h"
#include "image_codec.h"
#include "image_file.h"
#include "platform/maths/maths.h"
#include "platform/reader/virtual_reader.h"
#include "session/bytes.h"

namespace {

using qx::Bytes;
using qx::ByteView;
using qx::SecureBytes;
namespace tk = qx::token;

constexpr uint8_t kFF = 0xFF;
constexpr std::array<std::array<uint8_t, 16>, 5> kKeys = {{
    {},
    {0x0e, 0x93, 0x32, 0x35, 0x3a, 0x33, 0x2d, 0x5b, 0x04, 0x26, 0x7a, 0x45, 0x07, 0x17, 0x51, 0x63},
    {0x5c, 0x3e, 0x9a, 0x71, 0xd2, 0x04, 0x8b, 0xf6, 0xa1, 0xe0, 0x7c, 0x39, 0x58, 0xd4, 0xb2, 0xf0},
    {0xB1, 0x32, 0xB3, 0x34, kFF, kFF, kFF, kFF, kFF, kFF, kFF, kFF, kFF, kFF, kFF, kFF},
    {0x38, 0x38, 0x38, 0x38, 0x38, 0x38, 0x38, 0x38, kFF, kFF, kFF, kFF, kFF, kFF, kFF, kFF},
}};
constexpr size_t kMaxSteps = 48;

// Starting states, encoded as image bodies once at start-up.
std::vector<SecureBytes>& Starts() {
    static auto* starts = new std::vector<SecureBytes>;
    return *starts;
}

tk::Eeprom Blank(const tk::Profile& profile) {
    tk::Eeprom e;
    e.profile = profile;
    e.profile.serial = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    return e;
}

// An issued card, made the way a user makes one: a token image issued by the library
// through the virtual reader.
std::optional<SecureBytes> IssuedBody(const tk::Profile& profile) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qxfuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return std::nullopt;
    const std::filesystem::path dir = pattern;
    ::setenv("QXAPP_SYSCONFDIR", (dir / "etc").c_str(), 1);
    std::optional<SecureBytes> body;
    const auto image = tk::ImagePath(21, dir);
    if (tk::CreateImage(image, profile) == qx::kSwSuccess) {
        qx::BindReaderLibrary(qx::CreateVirtualReader(dir));
        {
            CSmart_Key key;
            const uint8_t admin[] = {'8', '8', '8', '8', '8', '8', '8', '8'}, user[] = {'1', '2', '3', '4'};
            if (key.Connect_Port(21) != 0 && qx::IssueCard(key, admin, user) == qx::kSwSuccess) key.DisConnect();
        }
        qx::BindReaderLibrary(nullptr);
        tk::Eeprom eeprom;
        if (tk::ReadImage(image, &eeprom) == qx::kSwSuccess && eeprom.mf) body = tk::EncodeBody(eeprom);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return body;
}

class Input {
public:
    explicit Input(ByteView data) : data_(data) {}
    bool empty() const { return pos_ >= data_.size(); }
    std::optional<uint8_t> u8() {
        if (empty()) return std::nullopt;
        return data_[pos_++];
    }
    std::optional<ByteView> take(size_t n) {
        if (data_.size() - pos_ < n) return std::nullopt;
        const ByteView v = data_.subspan(pos_, n);
        pos_ += n;
        return v;
    }

private:
    ByteView data_;
    size_t pos_ = 0;
};

void Check(tk::Card& card, const tk::CardResponse& answer) {
    if (answer.data.size() > 256) std::abort();
    if (!card.TakeChanged()) return;
    const SecureBytes body = tk::EncodeBody(card.eeprom());
    const std::optional<tk::Eeprom> decoded = tk::DecodeBody(body);
    if (!decoded) std::abort();
    const SecureBytes again = tk::EncodeBody(*decoded);
    const ByteView a = body, b = again;
    if (!std::equal(a.begin(), a.end(), b.begin(), b.end())) std::abort();
}

tk::CardResponse Send(tk::Card& card, ByteView apdu) {
    tk::CardResponse answer = card.Process(apdu);
    Check(card, answer);
    return answer;
}

std::optional<SecureBytes> Challenge(tk::Card& card) {
    const uint8_t get_challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    tk::CardResponse answer = Send(card, get_challenge);
    if (answer.sw != qx::kSwSuccess || answer.data.size() != 8) return std::nullopt;
    return answer.data;
}

void Authenticate(tk::Card& card, const std::array<uint8_t, 16>& key, uint8_t p2) {
    const auto challenge = Challenge(card);
    if (!challenge) return;
    uint8_t apdu[13] = {0x00, 0x82, 0x00, p2, 0x08};
    uint32_t length = 8;
    if (qx::MathTripleDesEncrypt(challenge->data(), 8, key.data(), 16, 0, apdu + 5, &length) != qx::kSwSuccess) return;
    Send(card, apdu);
}

void SecureCommand(tk::Card& card, const std::array<uint8_t, 16>& key, ByteView header4, ByteView entry) {
    const auto challenge = Challenge(card);
    if (!challenge) return;
    Bytes block{static_cast<uint8_t>(entry.size())};
    block.insert(block.end(), entry.begin(), entry.end());
    block.push_back(0x80);
    while (block.size() % 8) block.push_back(0x00);
    Bytes cipher(block.size());
    uint32_t length = static_cast<uint32_t>(cipher.size());
    if (qx::MathTripleDesEncrypt(block.data(), length, key.data(), 16, 0, cipher.data(), &length) != qx::kSwSuccess)
        return;
    if (cipher.size() + 4 > 255) return;
    Bytes apdu(header4.begin(), header4.end());
    apdu.push_back(static_cast<uint8_t>(cipher.size() + 4));
    Bytes mac_input(challenge->view().begin(), challenge->view().end());
    mac_input.insert(mac_input.end(), apdu.begin(), apdu.end());
    mac_input.insert(mac_input.end(), cipher.begin(), cipher.end());
    mac_input.push_back(0x80);
    while (mac_input.size() % 8) mac_input.push_back(0x00);
    uint8_t mac[8];
    uint32_t mac_length = sizeof mac;
    if (qx::MathTripleDesMac(mac_input.data(), static_cast<uint32_t>(mac_input.size()), key.data(), 16, mac,
                             &mac_length) != qx::kSwSuccess)
        return;
    apdu.insert(apdu.end(), cipher.begin(), cipher.end());
    apdu.insert(apdu.end(), mac, mac + 4);
    Send(card, apdu);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    auto& starts = Starts();
    tk::Profile small_host = tk::SmallProfile();
    small_host.type_letter = 'G';
    starts.push_back(tk::EncodeBody(Blank(tk::DefaultProfile())));
    starts.push_back(tk::EncodeBody(Blank(small_host)));
    if (auto issued = IssuedBody(tk::SmallProfile())) starts.push_back(std::move(*issued));
    if (auto issued = IssuedBody(small_host)) starts.push_back(std::move(*issued));
    if (starts.size() != 4) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(ByteView(data, size));
    const auto start = in.u8();
    if (!start) return 0;
    std::optional<tk::Eeprom> eeprom = tk::DecodeBody(Starts()[*start % Starts().size()]);
    if (!eeprom) std::abort();
    tk::Card card(std::move(*eeprom));

    for (size_t step = 0; step < kMaxSteps && !in.empty(); ++step) {
        const uint8_t op = *in.u8();
        if (op == 0x00) {
            card.Reset();
        } else if (op == 0x01) {
            const auto key = in.u8(), p2 = in.u8();
            if (!key || !p2) break;
            Authenticate(card, kKeys[*key % kKeys.size()], *p2);
        } else if (op == 0x02) {
            const auto key = in.u8();
            const auto header = in.take(4);
            const auto n = in.u8();
            if (!key || !header || !n) break;
            const auto entry = in.take(*n);
            if (!entry) break;
            SecureCommand(card, kKeys[*key % kKeys.size()], *header, *entry);
        } else {
            size_t length = op;
            if (op == 0xFF) {
                const auto more = in.u8();
                if (!more) break;
                length = std::min<size_t>(255 + *more, 262);
            }
            const auto apdu = in.take(length);
            if (!apdu) break;
            if (apdu->size() >= 4) Send(card, *apdu);
        }
    }
    return 0;
}
