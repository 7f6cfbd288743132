#include <qxapp/provisioning.h>
#include <qxapp/pin_ui.h>

#include "issue/pin_blob.h"
#include "pin/pin_transform.h"
#include "session/apdu.h"
#include "common/bytes.h"
#include "session/card_transaction.h"

namespace qx {

uint16_t IssueCard(CSmart_Key& key, const uint8_t* admin_data, size_t admin_length, const uint8_t* user_data,
                   size_t user_length) {
    if (!admin_data || !user_data) return key.m_Status = kStRefused;
    const std::span<const uint8_t> admin_pin(admin_data, admin_length), user_pin(user_data, user_length);
    if (admin_pin.empty() || admin_pin.size() > kMaxPinLength || user_pin.empty() || user_pin.size() > kMaxPinLength)
        return key.m_Status = kStRefused;
    SecureBytes admin(admin_pin), user(user_pin);
    Transform_Pin(admin.data(), static_cast<int32_t>(admin.size()));
    Transform_Pin(user.data(), static_cast<int32_t>(user.size()));
    const SecureBytes blob = MakePinBlob(admin, user);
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
