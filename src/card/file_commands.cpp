// The card's file-system instructions: one command APDU each, no chunking, no retry.
// Callers split long data themselves and choose identifiers, offsets and records.
#include <qxapp/smart_key.h>

#include <cstring>

#include "card/command_limits.h"
#include "issue/card_layout.h"
#include "session/apdu.h"

namespace {

using qx::CommandApdu;

// Read forms, by access mode:
//   0      00 B0 P1 P2 Le
//   1      04 B0 P1 P2 Le
//   other  04 B0 P1 P2 04 m1 m2 m3 m4 Le   (the MAC the caller computed travels as data)
CommandApdu ReadCommand(uint8_t ins, uint8_t p1, uint8_t p2, uint32_t expected, int16_t mode,
                        const uint8_t* mac) {
    if (mode == 0) return CommandApdu::WithLe(0x00, ins, p1, p2, expected);
    if (mode == 1) return CommandApdu::WithLe(0x04, ins, p1, p2, expected);
    auto apdu = CommandApdu::WithData(0x04, ins, p1, p2, {mac, qx::card::kReadMacLength});
    apdu->push(static_cast<uint8_t>(expected));
    return *apdu;
}

}  // namespace

uint16_t CSmart_Key::Select_File(const uint8_t* file_id) {
    if (!file_id) return m_Status = qx::kStRefused;
    const auto apdu = CommandApdu::WithData(0x00, 0xA4, 0x00, 0x00, {file_id, 2});
    // The file control information the card returns is not needed by anyone.
    uint8_t fci[qx::card::kMaxResponse];
    int16_t length = qx::card::kMaxResponse;
    if (Send_Command(apdu->data(), apdu->length(), fci, &length) != qx::kSwSuccess) return m_Status;
    // Remember which container directory is current (an EF leaves it as it was).
    if (qx::layout::ContainerNumber(file_id) != 0) {
        m_CurrentDf[0] = file_id[0];
        m_CurrentDf[1] = file_id[1];
    } else if (file_id[0] == qx::layout::kMf[0] && file_id[1] == qx::layout::kMf[1]) {
        m_CurrentDf[0] = m_CurrentDf[1] = 0;
    }
    return m_Status;
}

uint16_t CSmart_Key::Create_File(const uint8_t* file_type, const uint8_t* data, uint32_t length) {
    if (!file_type || (length > 0 && !data) || length > qx::card::kMaxCreateFileData)
        return m_Status = qx::kStRefused;
    const auto apdu = CommandApdu::WithData(0x80, 0xE0, 0x00, *file_type, {data, length});
    uint8_t response[qx::card::kMaxResponse];
    int16_t received = qx::card::kMaxResponse;
    return Send_Command(apdu->data(), apdu->length(), response, &received);
}

uint16_t CSmart_Key::Delete_File(const uint8_t* file_id) {
    if (!file_id) return m_Status = qx::kStRefused;
    const auto apdu = CommandApdu::WithData(0x80, 0xE4, 0x00, 0x00, {file_id, 2});
    uint8_t response[qx::card::kMaxResponse];
    int16_t received = qx::card::kMaxResponse;
    return Send_Command(apdu->data(), apdu->length(), response, &received);
}

uint16_t CSmart_Key::Clear_DF() {
    const auto apdu = CommandApdu::Header(0xBF, 0xCE, 0x00, 0x00);
    uint8_t response[qx::card::kMaxResponse];
    int16_t received = qx::card::kMaxResponse;
    return Send_Command(apdu.data(), apdu.length(), response, &received);
}

namespace {

// The card may answer at most `expected` bytes: a longer answer is an exchange error, so
// the caller's buffer is never written past what it asked for. The answer lands in a
// working buffer first, so that a failed read leaves the caller's buffer untouched.
using SendFn = uint16_t (CSmart_Key::*)(const uint8_t*, int16_t, uint8_t*, int16_t*);

uint16_t Read(CSmart_Key& key, SendFn send, const CommandApdu& apdu, uint8_t* out,
              uint32_t expected) {
    uint8_t work[qx::card::kMaxResponse];
    int16_t received = static_cast<int16_t>(expected);
    const uint16_t sw = (key.*send)(apdu.data(), apdu.length(), work, &received);
    if (sw == qx::kSwSuccess && received > 0) std::memcpy(out, work, static_cast<size_t>(received));
    OPENSSL_cleanse(work, sizeof work);
    return sw;
}

bool ReadArgumentsValid(const uint8_t* p1, const uint8_t* p2, const uint8_t* out,
                        uint32_t expected, int16_t mode, const uint8_t* mac) {
    return p1 && p2 && out && expected >= 1 && expected <= qx::card::kMaxResponse &&
           (mode == 0 || mode == 1 || mac);
}

}  // namespace

uint16_t CSmart_Key::myRead_Binary(const uint8_t* p1, const uint8_t* p2, uint8_t* out,
                                   uint32_t expected, int16_t mode, const uint8_t* mac) {
    if (!ReadArgumentsValid(p1, p2, out, expected, mode, mac)) return m_Status = qx::kStRefused;
    return Read(*this, &CSmart_Key::Send_Command, ReadCommand(0xB0, *p1, *p2, expected, mode, mac),
                out, expected);
}

uint16_t CSmart_Key::myRead_Record(const uint8_t* p1, const uint8_t* p2, uint8_t* out,
                                   uint32_t expected, int16_t mode, const uint8_t* mac) {
    if (!ReadArgumentsValid(p1, p2, out, expected, mode, mac)) return m_Status = qx::kStRefused;
    return Read(*this, &CSmart_Key::Send_Command, ReadCommand(0xB2, *p1, *p2, expected, mode, mac),
                out, expected);
}

uint16_t CSmart_Key::myUpdate_Binary(const uint8_t* p1, const uint8_t* p2, const uint8_t* data,
                                     uint32_t length, int16_t mode) {
    if (!p1 || !p2 || (length > 0 && !data) || length > qx::card::kMaxUpdateData)
        return m_Status = qx::kStRefused;
    const uint8_t cla = mode == 0 ? 0x00 : 0x04;
    const auto apdu = CommandApdu::WithData(cla, 0xD6, *p1, *p2, {data, length});
    uint8_t response[qx::card::kMaxResponse];
    int16_t received = qx::card::kMaxResponse;
    return Send_Command(apdu->data(), apdu->length(), response, &received);
}

uint16_t CSmart_Key::myUpdate_Record(const uint8_t* p1, const uint8_t* p2, const uint8_t* data,
                                     uint32_t length, int16_t mode) {
    if (!p1 || !p2 || (length > 0 && !data) || length > qx::card::kMaxUpdateData)
        return m_Status = qx::kStRefused;
    const uint8_t cla = mode == 0 ? 0x00 : 0x04;
    const auto apdu = CommandApdu::WithData(cla, 0xDC, *p1, *p2, {data, length});
    uint8_t response[qx::card::kMaxResponse];
    int16_t received = qx::card::kMaxResponse;
    return Send_Command(apdu->data(), apdu->length(), response, &received);
}
