/*
 * Has two entry points over a CSmart_Key. IssueCard checks both PINs, packs them as
 * length-prefixed fields with each PIN transformed in place, and runs CreateCard_Defaul inside a
 * card transaction. TransmitApdu sends a raw command and copies back the response bytes.
 */
#include <qxapp/provisioning.h>

#include "pin/pin_transform.h"
#include "session/apdu.h"
#include "common/bytes.h"
#include "session/card_transaction.h"

namespace qx {

uint16_t IssueCard(CSmart_Key& key, const uint8_t* admin_data, size_t admin_length, const uint8_t* user_data,
                   size_t user_length) {
    constexpr size_t kMaxPin = 16;
    if (!admin_data || !user_data) return key.m_Status = kStRefused;
    const std::span<const uint8_t> admin_pin(admin_data, admin_length), user_pin(user_data, user_length);
    // Each PIN must be 1 to 16 bytes, which also lets its length fit the blob's single length
    // byte.
    if (admin_pin.empty() || admin_pin.size() > kMaxPin || user_pin.empty() || user_pin.size() > kMaxPin)
        return key.m_Status = kStRefused;
    SecureBytes blob;
    blob.push_back(static_cast<uint8_t>(admin_pin.size()));
    blob.append(admin_pin);
    blob.push_back(static_cast<uint8_t>(user_pin.size()));
    blob.append(user_pin);
    // Offsets follow the blob layout: a 6-byte admin PIN sits at 1 to 6, and the user PIN starts
    // at 8.
    Transform_Pin(blob.data() + 1, static_cast<int32_t>(admin_pin.size()));
    Transform_Pin(blob.data() + 2 + admin_pin.size(), static_cast<int32_t>(user_pin.size()));
    CardTransaction transaction(key.m_hReader);
    return key.CreateCard_Defaul(blob.data(), 0);
}

uint16_t TransmitApdu(CSmart_Key& key, const uint8_t* data, size_t size, std::vector<uint8_t>& response) {
    response.clear();
    if (!data) return key.m_Status = kStRefused;
    const std::span<const uint8_t> command(data, size);
    if (command.size() < 4 || command.size() > CommandApdu::kMaxSize) return key.m_Status = kStRefused;
    uint8_t buffer[256];
    int16_t length = sizeof buffer;
    const uint16_t sw =
        key.Send_Command(command.data(), static_cast<int16_t>(command.size()), buffer, &length);
    response.assign(buffer, buffer + length);
    return sw;
}

}  // namespace qx
