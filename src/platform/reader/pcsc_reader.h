// The reader back end for real readers, through pcsc-lite. Ports 21-24 and 0-4 are the
// readers in the order SCardListReaders reports them (21 and 0 are the first).
#pragma once

#include <memory>

#include <qxapp/reader.h>

namespace qx {

std::shared_ptr<ReaderLibrary> CreatePcscReader();

}  // namespace qx
