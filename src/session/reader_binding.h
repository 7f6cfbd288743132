// The process-wide reader library that every CSmart_Key talks through.
#pragma once

#include <memory>

#include <qxapp/reader.h>

namespace qx {

// The bound reader library, or the configured default (QXAPP_READER: "pcsc" when unset,
// "virtual" for the virtual token, "none" for no reader at all). Never null.
std::shared_ptr<ReaderLibrary> CurrentReader();

}  // namespace qx
