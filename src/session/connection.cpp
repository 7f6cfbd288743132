// Reader connection: port scans, card identification and the capability flags.
#include <qxapp/smart_key.h>

#include <cstring>
#include <string>

#include "common/hex.h"
#include "session/capability_flags.h"
#include "session/card_transaction.h"
#include "session/reader_binding.h"
#include "session/trace.h"

namespace {

constexpr size_t kAtrBuffer = 52;

// The ports a request scans, in order. 21-24: from the request to 24, then 1-4.
// 0-4: from the request to 4 (a request of 1 to 4 opens the port it names, or a later
// one). Anything else names no reader and scans nothing.
int ScanPorts(int16_t port, int16_t (&out)[8]) {
    int n = 0;
    if (port >= 21 && port <= 24) {
        for (int16_t q = port; q <= 24; ++q) out[n++] = q;
        for (int16_t q = 1; q <= 4; ++q) out[n++] = q;
    } else if (port >= 0 && port <= 4) {
        for (int16_t q = port; q <= 4; ++q) out[n++] = q;
    }
    return n;
}

}  // namespace

uint32_t CSmart_Key::Connect_Port(int16_t port) {
    qx::SetHostCapabilities();
    auto reader = qx::CurrentReader();

    // A second connect leaves the old port open: a copy of this object may still use its
    // handle (copies share it). The virtual reader lets the process open an image it
    // already holds, so reconnecting to the same token works.

    m_Port = port;
    int16_t ports[8];
    const int count = ScanPorts(port, ports);
    if (count == 0) {
        m_Status = qx::kRdNoReader;
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        m_Status = reader->IfdOpenPort(ports[i], m_Baud, m_PortOption, &m_hReader);
        if (m_Status == qx::kSwSuccess) {
            m_Port = ports[i];
            m_Slot = 1;
            break;
        }
    }
    if (m_Status != qx::kSwSuccess) return m_hReader;
    qx::trace::Comment("open port " + std::to_string(m_Port));
    m_CurrentDf[0] = m_CurrentDf[1] = 0;
    qx::CardTransaction transaction(m_hReader);  // reset and GET INFO, nobody between

    uint8_t buffer[kAtrBuffer] = {};
    int16_t length = 0;
    m_Status = reader->IfdOpenCard(m_hReader, static_cast<int16_t>(m_Slot));
    m_Status = reader->IfdResetCard(m_hReader, buffer, &length, static_cast<int16_t>(m_Slot));
    if (m_Status == qx::kSwSuccess && length > 0 && static_cast<size_t>(length) <= kAtrBuffer)
        qx::trace::Comment("reset card, ATR " + qx::ToHex({buffer, static_cast<size_t>(length)}));

    uint8_t info[15] = {};
    int16_t info_length = 0;
    if (Get_Info(info, &info_length) != qx::kSwSuccess) return 0;
    // A record too short to hold the type letter is not a card of this family.
    if (info_length < 4) return 0;
    const bool known_version = (info[0] == 0x00 && info[1] == 0x81) || (info[0] == 0x86 && info[1] == 0x01);
    if (!known_version) return 0;
    if (info[3] == 'H' || info[3] == 'I') qx::SetCardRsaCapabilities();
    else qx::SetHostCapabilities();
    return m_hReader;
}

uint16_t CSmart_Key::DisConnect() {
    if (m_hReader == 0) return qx::kStNoPort;
    auto reader = qx::CurrentReader();
    m_Status = reader->IfdCloseCard(m_hReader, static_cast<int16_t>(m_Slot));
    m_Status = reader->IfdClosePort(m_hReader);
    qx::trace::Comment("close port " + std::to_string(m_Port));
    m_hReader = 0;
    return m_Status;
}

uint16_t CSmart_Key::Reset_Card(uint8_t* atr, int32_t* length) {
    if (length) *length = 0;
    if (m_hReader == 0) return qx::kStNoPort;
    if (!atr || !length) return m_Status = qx::kStRefused;
    uint8_t buffer[kAtrBuffer] = {};
    int16_t n = 10;
    m_Status = qx::CurrentReader()->IfdResetCard(m_hReader, buffer, &n, static_cast<int16_t>(m_Slot));
    if (m_Status == qx::kSwSuccess) {
        m_CurrentDf[0] = m_CurrentDf[1] = 0;  // a reset card starts in the MF
        // The reader promises at most 33 bytes; a broken one still cannot make us overrun.
        const size_t count = n < 0 ? 0 : (static_cast<size_t>(n) > kAtrBuffer ? kAtrBuffer : static_cast<size_t>(n));
        std::memcpy(atr, buffer, count);
        *length = static_cast<int32_t>(count);
        qx::trace::Comment("reset card, ATR " + qx::ToHex({buffer, count}));
    }
    return m_Status;
}

uint16_t CSmart_Key::Set_TimeOut(uint32_t first, uint32_t second) {
    return m_Status = qx::CurrentReader()->IfdSetTimeOut(m_hReader, first, second);
}
