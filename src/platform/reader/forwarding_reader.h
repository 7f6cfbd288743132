// Kept for code not yet moved; ForwardingReader is public now: <qxapp/reader_select.h>.
#pragma once
#include <qxapp/reader_select.h>
