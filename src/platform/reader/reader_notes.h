// What a reader back end knows beyond a status word: why a virtual token's image could
// not be written, where the card can only answer 6581 ("memory failure"). A back end
// posts a note; the trace (when on) writes it as a comment, and a tool shows the last
// one under its message. Process-wide, like the reader binding.
#pragma once

#include <string>
#include <string_view>

#include <qxapp/reader_select.h>

namespace qx {

using ReaderNoteSink = void (*)(std::string_view note);

// Where notes go besides being kept (the trace installs itself); nullptr: nowhere.
void SetReaderNoteSink(ReaderNoteSink sink);
// Keeps `note` as the last one and passes it to the sink.
void PostReaderNote(std::string_view note);
// TakeReaderNote, the reading side, is public: <qxapp/reader_select.h>.

}  // namespace qx
