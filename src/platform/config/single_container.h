// The single-container switch: QXAPP.INI in the system directory (QXAPP_SYSCONFDIR,
// default /etc/qxapp) holding the six characters "update" at byte offsets 6 to 11.
#pragma once

namespace qx {

// Read afresh on every call; a missing or short file means normal mode.
bool SingleContainerMode();

}  // namespace qx
