// Kept for code not yet moved to the bottom folder; include "common/bytes.h" instead.
#pragma once
#include "common/bytes.h"
