#include "session.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <qxapp/reader_select.h>
#include <qxapp/status.h>
#include <qxtoken/token.h>

#include <unistd.h>

namespace qx::tool {
namespace {

// Passes one port through and answers "no reader" for every other. Connect_Port scans
// on from the requested port (21 → 22 … 24, 1 … 4); a tool told "--port 21" must not
// end up on another token because port 21 was busy or missing. It also keeps the status
// of the requested port's own attempt, which the scan would overwrite.
class SinglePortReader final : public ForwardingReader {
public:
    SinglePortReader(std::shared_ptr<ReaderLibrary> inner, int16_t port) : ForwardingReader(std::move(inner)), port_(port) {}

    uint16_t open_status() const { return open_status_; }

    uint16_t IfdOpenPort(int16_t port, uint16_t baud, int16_t option, uint32_t* handle) override {
        if (port != port_) return kRdNoReader;
        open_status_ = inner().IfdOpenPort(port, baud, option, handle);
        return open_status_;
    }

private:
    int16_t port_;
    uint16_t open_status_ = kRdNoReader;
};

int PcscIndex(int port) { return port >= 21 ? port - 21 : port; }

ReaderChoice Make(const std::string& name, int port) {
    if (name == "pcsc")
        return {CreatePcscReader(), name, "PC/SC reader " + std::to_string(PcscIndex(port))};
    if (name == "virtual")
        return {CreateVirtualReader(), name, "virtual token image " + token::ImagePath(port).string()};
    return {CreateNullReader(), "none", "reader back end none"};
}

// True when the PC/SC service runs and has a reader at this port. Opening a port only
// lists the readers; no card is touched.
bool PcscReaderPresent(int port) {
    auto pcsc = CreatePcscReader();
    uint32_t handle = 0;
    if (pcsc->IfdOpenPort(static_cast<int16_t>(port), 9600, 0, &handle) != kSwSuccess) return false;
    pcsc->IfdClosePort(handle);
    return true;
}

std::string VersionText(const uint8_t* info) {
    return Hex(ByteView(info, 1)) + " " + Hex(ByteView(info + 1, 1));
}

}  // namespace

std::optional<ReaderChoice> ChooseReader(const Globals& g, std::string* error) {
    std::string name = g.reader;
    if (name.empty()) {
        const char* env = std::getenv("QXAPP_READER");
        name = env ? env : "";
        if (!name.empty() && name != "pcsc" && name != "virtual" && name != "none") {
            *error = "QXAPP_READER=" + name + " is not one of pcsc, virtual, none";
            return std::nullopt;
        }
    }
    if (name.empty()) name = PcscReaderPresent(g.port) ? "pcsc" : "virtual";
    return Make(name, g.port);
}

int WithCard(const Globals& g, CardNeed need,
             const std::function<int(CSmart_Key& key, const Connection& connection)>& body) {
    std::string error;
    std::optional<ReaderChoice> choice = ChooseReader(g, &error);
    if (!choice) return Error(error, kExitUsage);

    if (choice->name == "virtual") {
        // A missing or unusable image is said as such, not as the reader's "no reader".
        const std::filesystem::path image = token::ImagePath(g.port);
        std::error_code ec;
        const auto status = std::filesystem::status(image, ec);
        if (!std::filesystem::exists(status)) {
            Error("no virtual token at port " + std::to_string(g.port) + ": " + image.string() + " does not exist");
            Error("create one with: qxtool token create --port " + std::to_string(g.port));
            return kExitNoToken;
        }
        // A read-only image still opens (reading commands work); a failed write is then
        // reported by the command with the file and the reason.
        if (!std::filesystem::is_regular_file(status) || ::access(image.c_str(), R_OK) != 0)
            return Error("cannot read the token image " + image.string(), kExitFile);
    }

    const auto port = static_cast<int16_t>(g.port);
    auto pinned = std::make_shared<SinglePortReader>(choice->library, port);
    BindReaderLibrary(pinned);
    struct Unbind {
        ~Unbind() { BindReaderLibrary(nullptr); }
    } unbind;

    Connection connection{*choice, g.port, 0, false};
    CSmart_Key key(port);
    connection.handle = key.Connect_Port(port);
    const std::string where = "port " + std::to_string(g.port) + " (" + choice->where + ")";
    if (pinned->open_status() != kSwSuccess) {
        const int rc = Fail("cannot open " + where, pinned->open_status());
        if (choice->name == "pcsc")
            Error("for a virtual token use --reader virtual (or QXAPP_READER=virtual)");
        return rc;
    }
    connection.accepted = connection.handle != 0;
    if (!connection.accepted) {
        // The port is open but the card was refused. B64_Code hands back the object's
        // last status unchanged: GET INFO's, or 9000 when the version did not match.
        const uint16_t last = key.B64_Code(0, 0, 0, 0, 0);
        key.Get_Handle(&connection.handle);
        if (last != kSwSuccess) {
            Fail("the card at " + where + " does not answer GET INFO", last);
        } else {
            uint8_t info[15] = {};
            int16_t length = 0;
            key.Get_Info(info, &length);
            std::cerr << "qxtool: the card at " << where << " has version "
                      << (length >= 2 ? VersionText(info) : std::string("?"))
                      << ", which the library does not accept (00 81 or 86 01)\n";
        }
        if (need != CardNeed::kAnyCard) {
            key.DisConnect();
            return kExitFailed;
        }
    }

    int rc = body(key, connection);
    if (rc != kExitOk && need == CardNeed::kIssued && key.B64_Code(0, 0, 0, 0, 0) == kSwFileNotFound) {
        // Commands on a blank card fail on a file that issuance makes; say so plainly.
        const uint8_t master_file[2] = {0x3F, 0x00};
        if (key.Select_File(master_file) == kSwFileNotFound)
            Error("the card at port " + std::to_string(g.port) + " is blank: issue it first with: qxtool card issue");
    }
    const uint16_t closed = key.DisConnect();
    if (closed != kSwSuccess && rc == kExitOk) rc = Fail("closing " + where, closed);
    return rc;
}

}  // namespace qx::tool
