// The reader back end for real readers, through pcsc-lite. Ports 21-24 and 0-4 are the
// readers in the order SCardListReaders reports them (21 and 0 are the first).
//
// The card is connected shared, T=0 or T=1, and every command goes out with the PCI of
// the protocol the connection chose. A card that was removed or reset by another
// application is reported once as 0xE004 and the next call connects again; a pcscd that
// went away answers 0xE008 until it is back, and a restarted one gets a new context (the
// call that finds out answers 0xE004: the card lost its state). The back end also offers
// ReaderTransactions (SCardBeginTransaction / SCardEndTransaction).
#pragma once

// Declared in the public header; kept for code not yet moved.
#include <qxapp/reader_select.h>
