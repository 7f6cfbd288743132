#include "session/reader_binding.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "platform/reader/null_reader.h"
#include "platform/reader/pcsc_reader.h"
#include "platform/reader/virtual_reader.h"

namespace qx {
namespace {

std::mutex g_mutex;
std::shared_ptr<ReaderLibrary> g_bound;
std::shared_ptr<ReaderLibrary> g_default;

std::shared_ptr<ReaderLibrary> MakeDefault() {
    const char* env = std::getenv("QXAPP_READER");
    std::string_view choice = env ? env : "pcsc";
    if (choice == "pcsc" || choice.empty()) return CreatePcscReader();
    if (choice == "virtual") return CreateVirtualReader();
    // "none", or a name we do not know: no reader rather than a surprising one.
    return std::make_shared<NullReader>();
}

}  // namespace

void BindReaderLibrary(std::shared_ptr<ReaderLibrary> reader) {
    std::lock_guard lock(g_mutex);
    g_bound = std::move(reader);
    if (!g_bound) g_default.reset();  // re-read the configuration on next use
}

std::shared_ptr<ReaderLibrary> CurrentReader() {
    std::lock_guard lock(g_mutex);
    if (g_bound) return g_bound;
    if (!g_default) g_default = MakeDefault();
    return g_default;
}

}  // namespace qx
