// The key property file of the selected container: 6 bytes read as twelve hexadecimal
// digits, addressed without SELECT through its short identifier (P1 = 80 + 1A).
//   digits 1-8   key files created (public/private of key types 0, 2, 1, 3)
//   digits 9-10  certificate stored for the exchange / signature key
//   digits 11-12 exchange / signature key state: 0 none, 1 1024-bit, 2 512-bit
#include <qxapp/smart_key.h>

#include <array>
#include <cstring>

#include "common/hex.h"
#include "crypto/byte_utils.h"
#include "issue/card_layout.h"
#include "platform/maths/maths.h"
#include "session/card_transaction.h"

namespace {

constexpr int kDigits = 12;
constexpr uint8_t kPropertyP1 = 0x80 | qx::layout::kKeyPropertySfi;

// Positions 1-8 are flags: only "1" counts.
int16_t FlagValue(char digit) { return digit == '1' ? 1 : 0; }
// Positions 9-12 take 0, 1 or 2; anything else reads as 0.
int16_t StateValue(char digit) { return digit >= '0' && digit <= '2' ? digit - '0' : 0; }
// KeyIsValid passes any decimal digit on; a to f read as 0.
int16_t DecimalValue(char digit) { return digit >= '0' && digit <= '9' ? digit - '0' : 0; }

}  // namespace

// A position and count that reach past digit 12, a value with fewer than count characters
// or with a character that is not a hexadecimal digit is refused with status 0 before
// anything is sent: the file must never receive a digit the card could not hold.
uint16_t CSmart_Key::Modify_RSAKeyProperty(const char* value, int16_t position, int16_t count) {
    qx::CardTransaction transaction(m_hReader);
    if (!value || position < 1 || count < 1 || position + count - 1 > kDigits ||
        strnlen(value, static_cast<size_t>(count)) < static_cast<size_t>(count))
        return m_Status = qx::kStRefused;
    for (int i = 0; i < count; ++i)
        if (qx::HexDigitValue(value[i]) < 0) return m_Status = qx::kStRefused;

    const uint8_t p1 = kPropertyP1, p2 = 0x00;
    uint8_t bytes[6] = {};
    char text[kDigits + 1] = "000000000000";
    if (count != kDigits) {
        if (myRead_Binary(&p1, &p2, bytes, sizeof bytes, 0, nullptr) != qx::kSwSuccess) return m_Status;
        qx::Format_Hex(bytes, sizeof bytes, text);
    }
    std::memcpy(text + position - 1, value, static_cast<size_t>(count));
    qx::MathHexToBytes(text, bytes);

    if (External_Authenticate(qx::layout::kAuthContainerKey03) != qx::kSwSuccess) return m_Status;
    return myUpdate_Binary(&p1, &p2, bytes, sizeof bytes, 0);
}

uint16_t CSmart_Key::Read_RSAKeyProperty(RSA_KEY_PROPERTY* property) {
    qx::CardTransaction transaction(m_hReader);
    if (!property) return m_Status = qx::kStRefused;
    std::memset(property, 0, sizeof *property);
    const uint8_t p1 = kPropertyP1, p2 = 0x00;
    uint8_t bytes[6] = {};
    if (myRead_Binary(&p1, &p2, bytes, sizeof bytes, 0, nullptr) != qx::kSwSuccess) return m_Status;
    char d[kDigits + 1];
    qx::Format_Hex(bytes, sizeof bytes, d);
    for (int i = 0; i < 8; ++i) property->keyFileCreated[i] = static_cast<uint8_t>(FlagValue(d[i]));
    property->exchangeCertFlag = StateValue(d[8]);
    property->signCertFlag = StateValue(d[9]);
    property->exchangeKeyState = StateValue(d[10]);
    property->signKeyState = StateValue(d[11]);
    return m_Status = qx::kSwSuccess;
}

uint16_t CSmart_Key::KeyIsValid(int16_t* exchange_state, int16_t* sign_state) {
    qx::CardTransaction transaction(m_hReader);
    if (!exchange_state || !sign_state) return m_Status = qx::kStRefused;
    const uint8_t id_low = qx::layout::kKeyPropertyFile[1], mask = 0x1F;
    uint8_t sfi = 0;
    uint32_t sfi_length = 1;
    qx::MathBytesAnd(&id_low, 1, &mask, 1, &sfi, &sfi_length);
    const uint8_t p1 = static_cast<uint8_t>(0x80 + sfi), p2 = 0x05;
    uint8_t byte = 0;
    if (myRead_Binary(&p1, &p2, &byte, 1, 0, nullptr) != qx::kSwSuccess) return m_Status;
    char d[3];
    qx::Format_Hex(&byte, 1, d);
    *exchange_state = DecimalValue(d[0]);
    *sign_state = DecimalValue(d[1]);
    return m_Status;
}
