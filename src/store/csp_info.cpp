// The CSP information file of the selected container: 12 bytes that belong to the
// application, addressed without SELECT through short identifier 0C. The library reads
// and writes them and never looks inside.
#include <qxapp/smart_key.h>

#include "issue/card_layout.h"
#include "session/card_transaction.h"

namespace {

namespace L = qx::layout;

constexpr uint32_t kCspInfoSize = 12;
constexpr uint8_t kCspInfoP1 = 0x80 | L::kCspInfoSfi;

}  // namespace

// A failed read leaves the caller's buffer untouched.
uint16_t CSmart_Key::Read_CSPinfoFile(uint8_t* out, uint32_t* out_length) {
    qx::CardTransaction transaction(m_hReader);
    if (!out || !out_length) return m_Status = qx::kStRefused;
    const uint8_t offset = 0x00;
    myRead_Binary(&kCspInfoP1, &offset, out, kCspInfoSize, 0, nullptr);
    *out_length = m_Status == qx::kSwSuccess ? kCspInfoSize : 0;
    return m_Status;
}

// Only what fits the file is sent: more than 12 bytes would reach past its end, and an
// empty update has nothing to write.
uint16_t CSmart_Key::Update_CSPinfoFile(const uint8_t* data, uint32_t length) {
    qx::CardTransaction transaction(m_hReader);
    if (!data || length == 0 || length > kCspInfoSize) return m_Status = qx::kStRefused;
    if (External_Authenticate(L::kAuthContainerKey03) != qx::kSwSuccess) return m_Status;
    const uint8_t offset = 0x00;
    return myUpdate_Binary(&kCspInfoP1, &offset, data, length, 0);
}
