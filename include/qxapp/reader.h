/// @file reader.h
/// The reader interface: every card-level call of the library goes through one
/// process-wide ReaderLibrary. Back ends: PC/SC (pcsc-lite) and the virtual token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qx {

/// The longest command APDU the library hands a back end: header, Lc, up to 256 data
/// bytes and Le (short form).
constexpr size_t kMaxCommandApdu = 4 + 1 + 256 + 1;

/// Reader library. Every call returns 0x9000 on success or a reader status
/// (0xE001 to 0xE009, see status.h). IfdTransmit returns the card's SW1 SW2.
///
/// IfdTransmit's response length is in/out: on entry the capacity of the response
/// buffer, on return the bytes written. A back end never writes past the capacity;
/// an answer that does not fit is reported as 0xE007. IfdResetCard writes at most
/// 33 bytes (the longest ATR).
class ReaderLibrary {
public:
    virtual ~ReaderLibrary() = default;
    virtual uint16_t IfdOpenPort(int16_t port, uint16_t baud, int16_t option, uint32_t* handle) = 0;
    virtual uint16_t IfdClosePort(uint32_t handle) = 0;
    virtual uint16_t IfdSetTimeOut(uint32_t handle, uint32_t first, uint32_t second) = 0;
    virtual uint16_t IfdOpenCard(uint32_t handle, int16_t slot) = 0;
    virtual uint16_t IfdCloseCard(uint32_t handle, int16_t slot) = 0;
    virtual uint16_t IfdResetCard(uint32_t handle, uint8_t* atr, int16_t* atr_length, int16_t slot) = 0;
    virtual uint16_t IfdTransmit(uint32_t handle, const uint8_t* command, int16_t command_length,
                                 uint8_t* response, int16_t* response_length, int16_t slot) = 0;
};

/// Replaces the process-wide reader library; nullptr returns to the configured default.
/// The default is chosen by QXAPP_READER: "pcsc" (the default) or "virtual".
void BindReaderLibrary(std::shared_ptr<ReaderLibrary> reader);

/// A new instance of the back end QXAPP_READER configures ("pcsc" when unset, "virtual",
/// "none"), for a client that wraps the reader (to pin a port, for example) and binds its
/// wrapper. Exceptions from it are not caught here; BindReaderLibrary guards the binding.
std::shared_ptr<ReaderLibrary> CreateConfiguredReader();

}  // namespace qx
