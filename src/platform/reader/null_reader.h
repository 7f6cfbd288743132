// A reader library with no reader behind any port.
#pragma once

#include <qxapp/reader.h>
#include <qxapp/status.h>

namespace qx {

// Every IfdOpenPort fails with kRdNoReader, so this library never hands out a handle, and each
// call that takes one answers kRdInvalidHandle.
class NullReader final : public ReaderLibrary {
public:
    uint16_t IfdOpenPort(int16_t, uint16_t, int16_t, uint32_t*) override { return kRdNoReader; }
    uint16_t IfdClosePort(uint32_t) override { return kRdInvalidHandle; }
    uint16_t IfdSetTimeOut(uint32_t, uint32_t, uint32_t) override { return kRdInvalidHandle; }
    uint16_t IfdOpenCard(uint32_t, int16_t) override { return kRdInvalidHandle; }
    uint16_t IfdCloseCard(uint32_t, int16_t) override { return kRdInvalidHandle; }
    // The ATR length is zeroed when given, so a caller never reads a stale length after the
    // failure.
    uint16_t IfdResetCard(uint32_t, uint8_t*, int16_t* atr_length, int16_t) override {
        if (atr_length) *atr_length = 0;
        return kRdInvalidHandle;
    }
    uint16_t IfdTransmit(uint32_t, const uint8_t*, int16_t, uint8_t*, int16_t* response_length,
                         int16_t) override {
        // As in IfdResetCard, a supplied response length is cleared before failing.
        if (response_length) *response_length = 0;
        return kRdInvalidHandle;
    }
};

}  // namespace qx
