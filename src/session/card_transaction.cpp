/*
 * Keeps one record per thread of the reader, the handle and whether the begin succeeded. The first
 * CardTransaction on a thread creates the record and begins, nested ones find it and do nothing,
 * and the outermost destructor ends and drops it. TransactionPause ends and begins again on that
 * same record.
 */
#include "session/card_transaction.h"

#include <qxapp/reader_transactions.h>
#include <qxapp/status.h>

#include "session/reader_binding.h"

namespace qx {
namespace {

struct Held {
    std::shared_ptr<ReaderLibrary> reader;  // kept alive for the End even if rebound meanwhile
    ReaderTransactions* transactions = nullptr;
    uint32_t handle = 0;
    bool active = false;  // the back end holds the card for us now
};

thread_local std::unique_ptr<Held> t_held;

void Begin(Held& h) {
    try {
        h.active = h.transactions->IfdBeginTransaction(h.handle) == kSwSuccess;
    } catch (...) {
        h.active = false;
    }
}

void End(Held& h) {
    if (!h.active) return;
    // Cleared before the call, so an end that throws still leaves the record inactive, and a
    // second End sends nothing.
    h.active = false;
    try {
        h.transactions->IfdEndTransaction(h.handle);
    } catch (...) {
    }
}

}  // namespace

CardTransaction::CardTransaction(uint32_t handle) {
    if (t_held || handle == 0) return;
    auto reader = CurrentReader();
    auto* transactions = dynamic_cast<ReaderTransactions*>(reader.get());
    if (!transactions) return;
    // The record starts inactive, and Begin makes it active only when the back end answers
    // kSwSuccess.
    t_held = std::make_unique<Held>(Held{std::move(reader), transactions, handle, false});
    outermost_ = true;
    Begin(*t_held);
}

CardTransaction::~CardTransaction() {
    if (!outermost_) return;
    End(*t_held);
    t_held.reset();
}

TransactionPause::TransactionPause() {
    if (!t_held || !t_held->active) return;
    End(*t_held);
    paused_ = true;
}

TransactionPause::~TransactionPause() {
    if (paused_ && t_held) Begin(*t_held);
}

}  // namespace qx
