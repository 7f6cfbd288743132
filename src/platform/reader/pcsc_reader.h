// The reader back end for real readers, through pcsc-lite. Ports 21-24 and 0-4 are the
// readers in the order SCardListReaders reports them (21 and 0 are the first).
#pragma once

// Declared in the public header; kept for code not yet moved.
#include <qxapp/reader_select.h>
