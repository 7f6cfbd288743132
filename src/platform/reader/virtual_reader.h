// The reader back end that serves virtual tokens: port q is the token image
// port-<q>.qxt in the token directory (QXAPP_TOKEN_DIR, default
// $XDG_DATA_HOME/qxapp/tokens, else ~/.local/share/qxapp/tokens). A port whose image
// does not exist has no reader (0xE001); an image open elsewhere answers 0xE002, a
// damaged one 0xE009.
#pragma once

#include <filesystem>
#include <memory>

#include <qxapp/reader.h>

namespace qx {

// Looks up the token directory each time a port is opened.
std::shared_ptr<ReaderLibrary> CreateVirtualReader();
// Serves the images of one fixed directory.
std::shared_ptr<ReaderLibrary> CreateVirtualReader(std::filesystem::path token_directory);

}  // namespace qx
