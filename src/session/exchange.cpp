// The APDU exchange: one transmit, then GET RESPONSE for as long as the card says that
// response bytes are waiting (61xx). This is the only place that handles 61xx.
#include <qxapp/smart_key.h>

#include <cstring>

#include "session/apdu.h"
#include "session/reader_binding.h"
#include "session/trace.h"

namespace {

constexpr int16_t kWorkBuffer = 256;
// A card that keeps answering 61xx without end is broken; stop after this many fetches.
constexpr int kMaxFetches = 16;

uint16_t Transmit(qx::ReaderLibrary& reader, uint32_t handle, int32_t slot, const uint8_t* command,
                  int16_t length, uint8_t* response, int16_t* response_length) {
    const int16_t capacity = *response_length;
    const bool tracing = qx::trace::Enabled();
    if (tracing) qx::trace::Command({command, static_cast<size_t>(length)});
    uint16_t sw = reader.IfdTransmit(handle, command, length, response, response_length,
                                     static_cast<int16_t>(slot));
    if (*response_length < 0 || *response_length > capacity) {
        // A back end that claims more than it was allowed to write: trust none of it.
        *response_length = 0;
        sw = qx::kRdAnswerTooLarge;
    }
    if (tracing) qx::trace::Response({response, static_cast<size_t>(*response_length)}, sw);
    return sw;
}

}  // namespace

// Response data of chained fetches (a GET RESPONSE answered 61yy) are joined in order;
// together they may not exceed 256 bytes or the caller's capacity (0xE007 otherwise).
// The caller receives the bytes the card actually returned: for 6100 that is whatever
// the GET RESPONSE with Le 00 brought, not a count of 0.
uint16_t CSmart_Key::Send_Command(const uint8_t* command, int16_t length, uint8_t* response,
                                  int16_t* response_length) {
    if (!command || length < 4 || static_cast<size_t>(length) > qx::CommandApdu::kMaxSize ||
        !response_length || *response_length < 0 || (*response_length > 0 && !response))
        return m_Status = qx::kStRefused;

    auto reader = qx::CurrentReader();
    const int16_t capacity = *response_length;
    m_Status = Transmit(*reader, m_hReader, m_Slot, command, length, response, response_length);
    if (!qx::IsBytesAvailable(m_Status)) return m_Status;

    uint8_t work[kWorkBuffer];
    int16_t total = 0;
    uint16_t sw = m_Status;
    for (int fetch = 0; qx::IsBytesAvailable(sw); ++fetch) {
        if (total == kWorkBuffer) {
            sw = qx::kRdAnswerTooLarge;
            break;
        }
        if (fetch == kMaxFetches) {
            sw = qx::kRdTransmission;
            break;
        }
        const uint8_t get_response[5] = {0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(sw & 0xFF)};
        int16_t got = static_cast<int16_t>(kWorkBuffer - total);
        sw = Transmit(*reader, m_hReader, m_Slot, get_response, 5, work + total, &got);
        total = static_cast<int16_t>(total + got);
    }
    m_Status = sw;
    if (m_Status != qx::kSwSuccess) return m_Status;
    if (total > capacity) return m_Status = qx::kRdAnswerTooLarge;
    if (total > 0) std::memcpy(response, work, static_cast<size_t>(total));
    *response_length = total;
    return m_Status;
}

uint16_t CSmart_Key::Get_Response(uint8_t* buffer, int32_t expected) {
    if (!buffer) return m_Status = qx::kStRefused;
    const auto apdu = qx::CommandApdu::WithLe(0x00, 0xC0, 0x00, 0x00, static_cast<uint32_t>(expected));
    uint8_t work[kWorkBuffer];
    int16_t received = kWorkBuffer;
    if (Send_Command(apdu.data(), apdu.length(), work, &received) == qx::kSwSuccess && received > 0)
        std::memcpy(buffer, work, static_cast<size_t>(received));
    return m_Status;
}
