// The reader back end that serves virtual tokens: port q is the token image
// port-<q>.qxt in the token directory (QXAPP_TOKEN_DIR, default
// $XDG_DATA_HOME/qxapp/tokens, else ~/.local/share/qxapp/tokens). A port whose image
// does not exist has no reader (0xE001); an image open elsewhere answers 0xE002, a
// damaged one 0xE009.
#pragma once

// Declared in the public header; kept for code not yet moved.
#include <qxapp/reader_select.h>
