// The reader back end that serves virtual tokens: port q is the token image
// port-<q>.qxt in the token directory (QXAPP_TOKEN_DIR, default
// $XDG_DATA_HOME/qxapp/tokens).
#pragma once

#include <memory>

#include <qxapp/reader.h>

namespace qx {

std::shared_ptr<ReaderLibrary> CreateVirtualReader();

}  // namespace qx
