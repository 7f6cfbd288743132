// The parts of the Assuan protocol a pinentry client needs: building command lines and
// reading the server's answer lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace qx {

// A line, including its final LF, may not be longer than this.
inline constexpr size_t kAssuanMaxLine = 1000;

// "VERB argument\n" with '%', CR, LF and the other control characters of the argument
// percent-escaped. An argument too long for one line is cut at a character boundary (it
// is display text; a cut description beats no dialog).
std::string AssuanCommand(std::string_view verb, std::string_view argument);

enum class AssuanReply { kOk, kErr, kData, kStatus, kComment, kInquire, kUnknown };

// What kind of line the server sent ("OK", "ERR 83886179 ...", "D ...", "S ...", "#...",
// "INQUIRE ...").
AssuanReply ClassifyAssuanLine(std::string_view line);

// The error code of an "ERR <code> <text>" line; 0 when there is none.
uint32_t AssuanErrorCode(std::string_view line);

// Appends the percent-decoded payload of a "D " line's data to `out`. False when an
// escape is malformed.
bool AssuanDecodeData(std::string_view data, SecureBytes& out);

// pinentry's error codes: GPG_ERR_SOURCE_PINENTRY (5) << 24 | code.
inline constexpr uint32_t kPinentryErrTimeout = (5u << 24) | 62;
inline constexpr uint32_t kPinentryErrCanceled = (5u << 24) | 99;
inline constexpr uint32_t kPinentryErrNotConfirmed = (5u << 24) | 114;

}  // namespace qx
