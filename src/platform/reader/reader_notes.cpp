#include "platform/reader/reader_notes.h"

#include <atomic>
#include <mutex>

namespace qx {
namespace {

std::atomic<ReaderNoteSink> g_sink{nullptr};

// Never destroyed: a reader left bound at exit posts from a static destructor.
std::mutex& NoteLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
std::string& LastNote() {
    static auto* note = new std::string;
    return *note;
}

}  // namespace

void SetReaderNoteSink(ReaderNoteSink sink) { g_sink.store(sink, std::memory_order_release); }

void PostReaderNote(std::string_view note) {
    {
        std::lock_guard lock(NoteLock());
        LastNote().assign(note);
    }
    if (ReaderNoteSink sink = g_sink.load(std::memory_order_acquire)) sink(note);
}

std::string TakeReaderNote() {
    std::lock_guard lock(NoteLock());
    std::string note;
    note.swap(LastNote());
    return note;
}

}  // namespace qx
