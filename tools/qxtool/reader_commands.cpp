// reader list: what answers on which port, as `opensc-tool -l` lists readers: the PC/SC
// readers pcscd reports (with whether a card is in them) and the virtual token images
// of the token directory. Nothing is sent to any card.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <qxapp/status.h>
#include <qxtoken/token.h>

#include "json.h"
#include "tool.h"

namespace qx::tool {
namespace {

namespace fs = std::filesystem;

// One reader as pcscd names it; card stays false unless a status query succeeds and reports a card
// present.
struct PcscReader {
    std::string name;
    bool card = false;
};

// The readers in SCardListReaders order; *service is false when pcscd does not answer.
std::vector<PcscReader> ListPcscReaders(bool* service) {
    // The list comes back empty both when pcscd does not answer and when it has no readers;
    // *service is what tells the two apart.
    std::vector<PcscReader> readers;
    SCARDCONTEXT context = 0;
    *service = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) == SCARD_S_SUCCESS;
    if (!*service) return readers;
    // The first call with no buffer only asks for the size of the whole multi-string; a failure or
    // a size of 0 leaves the list empty.
    DWORD size = 0;
    if (SCardListReaders(context, nullptr, nullptr, &size) == SCARD_S_SUCCESS && size > 0) {
        std::string names(size, '\0');
        if (SCardListReaders(context, nullptr, names.data(), &size) == SCARD_S_SUCCESS) {
            // A multi-string: names separated by NUL, ended by an empty one.
            for (size_t at = 0; at < names.size() && names[at] != '\0';) {
                // Example: "A\0B\0\0" gives "A" (end 1, at 2), then "B" (end 3, at 4), and the
                // loop stops because names[4] is the final empty name.
                const size_t end = names.find('\0', at);
                readers.push_back({names.substr(at, end - at), false});
                at = end + 1;
            }
        }
    }
    for (PcscReader& r : readers) {
        // With SCARD_STATE_UNAWARE and a timeout of 0, the call reports the reader's present state
        // at once instead of waiting for a change.
        SCARD_READERSTATE state{};
        state.szReader = r.name.c_str();
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        // A failed query leaves card false, so such a reader is listed as having no card.
        if (SCardGetStatusChange(context, 0, &state, 1) == SCARD_S_SUCCESS)
            r.card = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
    }
    // The context is released only after every reader has been queried, because the queries need
    // it.
    SCardReleaseContext(context);
    return readers;
}

// "21, 0" for reader 0: ports 21-24 are readers 0-3, ports 0-4 readers 0-4.
std::vector<int> PortsOfReader(size_t index) {
    // Example: index 0 gives {21, 0}, index 3 gives {24, 3}, index 4 gives {4}, and index 5 or
    // more gives nothing, shown as "-" in text and [] in JSON.
    std::vector<int> ports;
    if (index < 4) ports.push_back(21 + static_cast<int>(index));
    if (index < 5) ports.push_back(static_cast<int>(index));
    return ports;
}

// A port whose token image file exists, in the order ListImages tries the ports.
struct Image {
    int port;
    fs::path path;
};

std::vector<Image> ListImages() {
    std::vector<Image> images;
    std::error_code ec;
    // The ports are tried in the order 21 to 24, then 0 to 4, so virtual tokens are listed in that
    // order. The error_code makes an unreadable path count as no image instead of throwing.
    for (int port : {21, 22, 23, 24, 0, 1, 2, 3, 4}) {
        const fs::path path = token::ImagePath(port);
        if (fs::exists(path, ec)) images.push_back({port, path});
    }
    return images;
}

// Both output forms come from the same two scans. The result is kExitOk even when pcscd is down or
// nothing is found, because that is reported in the output instead.
int RunList(bool json) {
    bool service = false;
    const std::vector<PcscReader> readers = ListPcscReaders(&service);
    const std::vector<Image> images = ListImages();

    if (json) {
        std::vector<std::string> items;
        for (size_t i = 0; i < readers.size(); ++i) {
            std::vector<std::string> ports;
            for (int p : PortsOfReader(i)) ports.push_back(std::to_string(p));
            JsonObject o;
            o.Str("backend", "pcsc").Num("index", static_cast<long long>(i)).Raw("ports", JsonArray(ports));
            o.Name("name", ByteView(reinterpret_cast<const uint8_t*>(readers[i].name.data()), readers[i].name.size()));
            items.push_back(o.Bool("card", readers[i].card).Text());
        }
        for (const Image& image : images) {
            token::TokenInfo info;
            // Each image is inspected. On success it is a card, blank when it has no files and
            // issued otherwise; on failure it is not a card, and the status text is given.
            const uint16_t st = token::InspectImage(image.path, &info);
            JsonObject o;
            o.Str("backend", "virtual").Raw("ports", JsonArray({std::to_string(image.port)})).Str("image", image.path.string());
            if (st == kSwSuccess) o.Bool("card", true).Str("state", info.files.empty() ? "blank" : "issued");
            else o.Bool("card", false).Str("error", StatusText(st));
            items.push_back(o.Text());
        }
        std::cout << JsonObject()
                         .Bool("pcsc_service", service)
                         .Str("token_directory", token::TokenDirectory().string())
                         .Raw("readers", JsonArray(items))
                         .Text()
                  << "\n";
        return kExitOk;
    }

    std::cout << "# PC/SC readers" << (service ? "" : ": the PC/SC service (pcscd) is not running") << "\n";
    if (service && readers.empty()) std::cout << "# (none)\n";
    // The column header is printed only when there is at least one reader to put under it.
    if (!readers.empty()) std::printf("%-8s  %-4s  %s\n", "port", "card", "name");
    for (size_t i = 0; i < readers.size(); ++i) {
        std::string ports;
        for (int p : PortsOfReader(i)) ports += (ports.empty() ? "" : ",") + std::to_string(p);
        if (ports.empty()) ports = "-";
        const std::string name = ShownName(ByteView(reinterpret_cast<const uint8_t*>(readers[i].name.data()),
                                                    readers[i].name.size()));
        std::printf("%-8s  %-4s  %s\n", ports.c_str(), readers[i].card ? "yes" : "no", name.c_str());
    }
    std::cout << "# virtual tokens in " << token::TokenDirectory().string() << "\n";
    if (images.empty()) std::cout << "# (none; create one with: qxtool token create)\n";
    else std::printf("%-8s  %-6s  %s\n", "port", "card", "image");
    for (const Image& image : images) {
        token::TokenInfo info;
        const uint16_t st = token::InspectImage(image.path, &info);
        // Text mode only says "error" for an image that cannot be inspected; the JSON form carries
        // the status text.
        const std::string state = st != kSwSuccess ? "error" : info.files.empty() ? "blank" : "issued";
        std::printf("%-8d  %-6s  %s\n", image.port, state.c_str(), image.path.c_str());
    }
    std::fflush(stdout);
    return kExitOk;
}

}  // namespace

void AddReaderCommands(CLI::App& app, Globals& g) {
    // With require_subcommand(1), "reader" alone is rejected by the parser.
    auto* group = app.add_subcommand("reader", "Readers and virtual tokens, and the ports they answer on");
    group->require_subcommand(1);
    // The flag lives in a shared_ptr so it outlives this function. The parser writes it, and the
    // deferred action reads the same bool later.
    auto json = std::make_shared<bool>(false);
    auto* list = group->add_subcommand("list", "PC/SC readers (with a card or not) and virtual token images, by port");
    list->add_flag("--json", *json, "One JSON document: {pcsc_service, token_directory, readers: [...]}");
    // Parsing only stores the action in g.action. RunList runs when the caller invokes that
    // action.
    list->callback([&g, json] { g.action = [json] { return RunList(*json); }; });
}

}  // namespace qx::tool
