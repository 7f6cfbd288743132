/// @file trace.h
/// The APDU trace, switched on in code. QXAPP_TRACE (stderr or a file name) sets it from
/// the environment; Configure overrides that for the rest of the process. One line per
/// exchange: "> " command APDU, "< " response data then SW1 SW2 (uppercase hex), "# "
/// port, card and reset events. PIN and key data are masked ('*', two per byte); a trace
/// file is created readable by its owner only.
#pragma once

#include <string>

namespace qx {
namespace trace {

/// "" = off, "stderr", or a file to append to.
void Configure(const std::string& target);

}  // namespace trace
}  // namespace qx
