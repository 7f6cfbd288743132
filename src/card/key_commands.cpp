// The card's PIN and key instructions. Each builds one command from data its caller has
// already prepared (transformed, padded, enciphered or MACed) and sends it unchanged.
// PIN-bearing commands live in CommandApdu, which wipes itself.
#include <qxapp/smart_key.h>

#include "card/command_limits.h"
#include "session/apdu.h"

namespace {

using qx::CommandApdu;

bool DataValid(const uint8_t* data, uint32_t length, uint32_t limit) {
    return (length == 0 || data) && length <= limit;
}

}  // namespace

uint16_t CSmart_Key::Verify_Pin(const uint8_t* pin, uint32_t length, uint8_t reference) {
    if (!DataValid(pin, length, qx::card::kMaxPinData)) return m_Status = qx::kStRefused;
    const auto apdu = CommandApdu::WithData(0x00, 0x20, 0x00, reference, {pin, length});
    uint8_t response[qx::card::kMaxResponse];
    int16_t received = qx::card::kMaxResponse;
    return Send_Command(apdu->data(), apdu->length(), response, &received);
}

uint16_t CSmart_Key::Change_Pin(const uint8_t* data, uint32_t length, uint8_t reference) {
    if (!DataValid(data, length, qx::card::kMaxPinData)) return m_Status = qx::kStRefused;
    const auto apdu = CommandApdu::WithData(0x80, 0x5E, 0x01, reference, {data, length});
    uint8_t response[qx::card::kMaxResponse];
    int16_t received = qx::card::kMaxResponse;
    return Send_Command(apdu->data(), apdu->length(), response, &received);
}

uint16_t CSmart_Key::UnBlock_Pin(const uint8_t* data, uint32_t length, uint8_t reference) {
    if (!DataValid(data, length, qx::card::kMaxPinData)) return m_Status = qx::kStRefused;
    // The data carry the new PIN enciphered and a MAC, hence CLA 84.
    const auto apdu = CommandApdu::WithData(0x84, 0x24, 0x00, reference, {data, length});
    uint8_t response[qx::card::kMaxResponse];
    int16_t received = qx::card::kMaxResponse;
    return Send_Command(apdu->data(), apdu->length(), response, &received);
}

uint16_t CSmart_Key::Write_Key(const uint8_t* p1, const uint8_t* p2, const uint8_t* data,
                               uint32_t length, int16_t mode) {
    if (!p1 || !p2 || !DataValid(data, length, qx::card::kMaxWriteKeyData))
        return m_Status = qx::kStRefused;
    const uint8_t cla = mode == 0 ? 0x80 : 0x84;
    const auto apdu = CommandApdu::WithData(cla, 0xD4, *p1, *p2, {data, length});
    uint8_t response[qx::card::kMaxResponse];
    int16_t received = qx::card::kMaxResponse;
    return Send_Command(apdu->data(), apdu->length(), response, &received);
}

// The card answers at most `expected` bytes into the caller's buffer; a longer answer is
// an exchange error rather than an overrun.
uint16_t CSmart_Key::Read_KeyPara(int16_t number, uint8_t* out, int16_t expected) {
    if (!out || expected < 1 || expected > qx::card::kMaxResponse) return m_Status = qx::kStRefused;
    const auto apdu = CommandApdu::WithLe(0x80, 0xD8, 0x00, static_cast<uint8_t>(number),
                                          static_cast<uint32_t>(expected));
    int16_t received = expected;
    return Send_Command(apdu.data(), apdu.length(), out, &received);
}

// P1 20 for the public parameters (1 exponent, 2 modulus), A0 for the private ones
// (3 to 7 the CRT components, 8 the private part with its header).
uint16_t CSmart_Key::Save_KeyPara(int16_t number, const uint8_t* data, int16_t length) {
    if (number < 1 || number > 8) return qx::kStRefused;
    if (length < 0 || !DataValid(data, static_cast<uint32_t>(length),
                                 static_cast<uint32_t>(qx::card::kMaxKeyParaData)))
        return m_Status = qx::kStRefused;
    const uint8_t p1 = number <= 2 ? 0x20 : 0xA0;
    const auto apdu = CommandApdu::WithData(0x80, 0xD2, p1, static_cast<uint8_t>(number),
                                            {data, static_cast<size_t>(length)});
    uint8_t response[qx::card::kMaxResponse];
    int16_t received = qx::card::kMaxResponse;
    return Send_Command(apdu->data(), apdu->length(), response, &received);
}
