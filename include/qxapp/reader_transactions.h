/// @file reader_transactions.h
/// An optional second interface of a reader back end: exclusive use of a card for the
/// length of one operation. A back end that shares its card with other applications
/// (PC/SC) implements it beside ReaderLibrary, so that no other application's command
/// lands between a challenge and its EXTERNAL AUTHENTICATE or between the steps of an
/// issuance. The library asks for it with dynamic_cast; a back end without it (the
/// virtual token, whose image has one holder anyway) is used without transactions.
#pragma once

#include <cstdint>

namespace qx {

class ReaderTransactions {
public:
    virtual ~ReaderTransactions() = default;
    /// Waits until no other application holds the card, then keeps it for this handle
    /// until IfdEndTransaction. 0x9000 or a reader status (0xE0xx).
    virtual uint16_t IfdBeginTransaction(uint32_t handle) = 0;
    /// Lets other applications at the card again; the card is left as it is.
    virtual uint16_t IfdEndTransaction(uint32_t handle) = 0;
};

}  // namespace qx
