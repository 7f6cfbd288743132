// The process-wide reader library that every CSmart_Key talks through.
#pragma once

// Declared in the public header; kept for code not yet moved.
#include <qxapp/reader_select.h>
