#include "platform/reader/virtual_reader.h"

#include "platform/reader/null_reader.h"

namespace qx {

// Placeholder until the virtual token is wired in.
std::shared_ptr<ReaderLibrary> CreateVirtualReader() { return std::make_shared<NullReader>(); }

}  // namespace qx
