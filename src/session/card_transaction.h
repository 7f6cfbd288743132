// One public operation's hold on the card. Another PC/SC application must not slip a
// command between a challenge and its EXTERNAL AUTHENTICATE, or between the steps of an
// issuance; so every public method that sends more than one APDU opens a
// CardTransaction, and the reader back end, if it offers ReaderTransactions, keeps the
// card for us until the outermost one closes. Nested scopes (a public method calling
// another) share the outermost transaction.
//
// No transaction is held while a person is asked something: the dialog calls open a
// TransactionPause, which lets the card go and takes it again after the answer.
//
// State is per thread: a CSmart_Key is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include <qxapp/reader.h>

namespace qx {

class CardTransaction {
public:
    /// Begins on the reader handle (nothing for handle 0 or a back end without
    /// transactions). A failed begin is not an error of the operation: its first
    /// command then reports what is wrong with the card.
    explicit CardTransaction(uint32_t handle);
    ~CardTransaction();
    CardTransaction(const CardTransaction&) = delete;
    CardTransaction& operator=(const CardTransaction&) = delete;

private:
    bool outermost_ = false;
};

class TransactionPause {
public:
    TransactionPause();
    ~TransactionPause();
    TransactionPause(const TransactionPause&) = delete;
    TransactionPause& operator=(const TransactionPause&) = delete;

private:
    bool paused_ = false;
};

}  // namespace qx
