// cert import | export | delete | list, and csp read | write: the certificate of each key
// of a container (at most 2048 bytes of DER) and the container's 12-byte CSP information.
#include <iostream>
#include <memory>

#include <qxapp/smart_key.h>

#include "container_session.h"
#include "json.h"

namespace qx::tool {
namespace {

// The largest DER import accepts, and the size of the buffer a stored certificate is read into.
constexpr size_t kMaxCertificate = 2048;
// Upper bound for csp write input and for the bytes csp read shows.
constexpr size_t kCspSize = 12;

// Kind 1 is signature; any other value, including 0, is exchange. RunList relies on this by
// looping over 0 and 1.
const char* KindName(int kind) { return kind == 1 ? "signature" : "exchange"; }

// The stored certificate of a key, as DER; empty when none is stored.
std::optional<Bytes> ReadCertificate(CSmart_Key& key, int kind) {
    Bytes der(kMaxCertificate);
    uint32_t length = 0;
    const uint16_t st = kind == 1 ? key.Read_CerFileSi(der.data(), &length) : key.Read_CerFileEx(der.data(), &length);
    // A refusal with zero length means no certificate is stored and yields an empty Bytes. A
    // refusal that reports a length is still a failure.
    if (st == kStRefused && length == 0) return Bytes();  // no certificate recorded for this key
    if (st != kSwSuccess) {
        Fail(std::string("reading the ") + KindName(kind) + " certificate", st);
        return std::nullopt;
    }
    // Shrinks the buffer to the reported length so callers get only the stored bytes.
    der.resize(length);
    return der;
}

// Options shared by the four cert commands. Each command has its own instance and uses only the
// fields it registers. kind defaults to signature and out to "-" (standard output).
struct CertOptions {
    ContainerChoice container;
    std::string kind = "signature";
    std::string in;
    std::string out = "-";
    bool pem = false;  // the default; the flag is there for symmetry with --der
    bool der = false;
    bool json = false;
    bool yes = false;
};

// Handles cert import. The input is read, converted to DER and checked against 2048 bytes before
// the card is opened. An unreadable file exits with kExitFile and bad content with kExitUsage, and
// neither reaches the card.
int RunImport(const Globals& g, const CertOptions& o) {
    const std::optional<Bytes> input = ReadInput(o.in);
    if (!input) return kExitFile;
    const std::optional<Bytes> der = CertificateDer(*input);
    if (!der) return kExitUsage;
    if (der->size() > kMaxCertificate)
        return Error("the certificate has " + std::to_string(der->size()) + " bytes; a certificate file holds 2048",
                     kExitUsage);
    // KindNumber turns the option text into the number that KindName and the card calls use.
    const int kind = KindNumber(o.kind);
    return WithContainer(g, o.container, [&](CSmart_Key& key) {
        const auto length = static_cast<uint32_t>(der->size());
        const uint16_t st = kind == 1 ? key.Update_CerFileSi(der->data(), length) : key.Update_CerFileEx(der->data(), length);
        if (st != kSwSuccess) return FailPin(std::string("storing the ") + KindName(kind) + " certificate", st, "user PIN");
        std::cout << "stored the " << KindName(kind) << " certificate of " << ShownName(o.container.name) << " ("
                  << der->size() << " bytes): " << CertificateSubject(*der) << "\n";
        return kExitOk;
    });
}

// Handles cert export. An absent certificate is an error, not empty output. --der writes the
// stored bytes as they are; otherwise they must parse as DER to become PEM.
int RunExport(const Globals& g, const CertOptions& o) {
    const int kind = KindNumber(o.kind);
    return WithContainer(g, o.container, [&](CSmart_Key& key) {
        const std::optional<Bytes> der = ReadCertificate(key, kind);
        if (!der) return kExitFailed;
        if (der->empty())
            return Error(std::string("container ") + ShownName(o.container.name) + " holds no " + KindName(kind) +
                         " certificate");
        // The pem field is never read: PEM is written whenever --der is absent.
        if (o.der) return WriteOutput(o.out, *der) ? kExitOk : kExitFile;
        const std::optional<Bytes> pem = CertificatePem(*der);
        if (!pem) return Error("the stored certificate is not readable DER; --der writes its bytes as they are");
        return WriteOutput(o.out, *pem) ? kExitOk : kExitFile;
    });
}

// Handles cert delete. Confirm sees o.yes, and a refusal ends with kExitCancelled before any
// connection is made.
int RunDelete(const Globals& g, const CertOptions& o) {
    const int kind = KindNumber(o.kind);
    if (!Confirm(std::string("delete the ") + KindName(kind) + " certificate of " + ShownName(o.container.name) + "?",
                 o.yes))
        return Error("nothing deleted", kExitCancelled);
    return WithContainer(g, o.container, [&](CSmart_Key& key) {
        const uint16_t st = kind == 1 ? key.Del_CerFileSi() : key.Del_CerFileEx();
        if (st != kSwSuccess) return FailPin(std::string("deleting the ") + KindName(kind) + " certificate", st, "user PIN");
        std::cout << "deleted the " << KindName(kind) << " certificate of " << ShownName(o.container.name) << "\n";
        return kExitOk;
    });
}

// Handles cert list. Exchange (0) is read before signature (1). A read failure on either returns
// kExitFailed, in text mode possibly after the exchange line was already printed. JSON mode
// collects both items and prints a single document.
int RunList(const Globals& g, const CertOptions& o) {
    return WithContainer(g, o.container, [&](CSmart_Key& key) {
        std::vector<std::string> items;
        for (int kind = 0; kind < 2; ++kind) {
            const std::optional<Bytes> der = ReadCertificate(key, kind);
            if (!der) return kExitFailed;
            const std::string subject = der->empty() ? "" : CertificateSubject(*der);
            if (o.json) {
                JsonObject item;
                item.Str("key", KindName(kind)).Bool("stored", !der->empty()).Num("bytes", static_cast<long long>(der->size()));
                // With no certificate, subject is JSON null rather than an empty string.
                item.Raw("subject", der->empty() ? "null" : JsonString(subject));
                items.push_back(item.Text());
            } else {
                std::printf("%-9s  %s\n", KindName(kind),
                            der->empty() ? "-" : (std::to_string(der->size()) + " bytes  " + subject).c_str());
            }
        }
        if (o.json) {
            JsonObject doc;
            // The container name is passed to Name as raw bytes.
            doc.Name("container", ByteView(reinterpret_cast<const uint8_t*>(o.container.name.data()), o.container.name.size()));
            std::cout << doc.Raw("certificates", JsonArray(items)).Text() << "\n";
        }
        // The rows go through printf, so stdout is flushed before returning.
        std::fflush(stdout);
        return kExitOk;
    });
}

struct CspOptions {
    ContainerChoice container;
    std::string hex;
    bool json = false;
};

// Handles csp read. At most 12 bytes are shown even if the library reports more; a length of 20
// shows 12.
int RunCspRead(const Globals& g, const CspOptions& o) {
    return WithContainer(g, o.container, [&](CSmart_Key& key) {
        uint8_t data[kCspSize] = {};
        uint32_t length = 0;
        const uint16_t st = key.Read_CSPinfoFile(data, &length);
        if (st != kSwSuccess) return FailPin("reading the CSP information", st, "user PIN");
        const ByteView bytes(data, std::min<size_t>(length, kCspSize));
        if (o.json) std::cout << JsonObject().Str("csp_info", Hex(bytes)).Text() << "\n";
        else std::cout << Hex(bytes) << "\n";
        return kExitOk;
    });
}

// Handles csp write. The hex is checked to be 1 to 12 bytes before the card is opened: "00" is 1
// byte, and 26 hex digits (13 bytes) are refused.
int RunCspWrite(const Globals& g, const CspOptions& o) {
    const std::optional<Bytes> data = ParseHex(o.hex);
    if (!data || data->empty() || data->size() > kCspSize)
        return Error("the CSP information is 1 to 12 bytes in hexadecimal", kExitUsage);
    return WithContainer(g, o.container, [&](CSmart_Key& key) {
        const uint16_t st = key.Update_CSPinfoFile(data->data(), static_cast<uint32_t>(data->size()));
        if (st != kSwSuccess) return FailPin("writing the CSP information", st, "user PIN");
        std::cout << "wrote " << data->size() << " byte(s) of CSP information\n";
        return kExitOk;
    });
}

// Creates a cert subcommand and registers only the container options on it. Callers add the kind
// and other options and the callback.
CLI::App* CertCommand(CLI::App* group, const char* name, const char* help, std::shared_ptr<CertOptions> o) {
    auto* command = group->add_subcommand(name, help);
    AddContainerOptions(command, o->container);
    return command;
}

}  // namespace

// Registers the cert and csp groups. Each subcommand owns its options object through a shared_ptr
// captured by its callback, so parsed values survive until g.action runs.
void AddCertCommands(CLI::App& app, Globals& g) {
    auto* group = app.add_subcommand("cert", "The certificates of a container's exchange and signature keys");
    group->require_subcommand(1);

    auto imp = std::make_shared<CertOptions>();
    auto* import = CertCommand(group, "import", "Store a certificate (PEM or DER) for a key", imp);
    AddKindOption(import, imp->kind, "Key: signature or exchange");
    import->add_option("--in,-i", imp->in, "Certificate file, PEM or DER (- for standard input)")->required();
    import->callback([&g, imp] { g.action = [&g, imp] { return RunImport(g, *imp); }; });

    auto exp = std::make_shared<CertOptions>();
    auto* export_command = CertCommand(group, "export", "Write a stored certificate, PEM (default) or DER", exp);
    AddKindOption(export_command, exp->kind, "Key: signature or exchange");
    auto* pem = export_command->add_flag("--pem", exp->pem, "PEM (the default)");
    auto* der = export_command->add_flag("--der", exp->der, "DER instead of PEM");
    // --pem and --der cannot be given together.
    pem->excludes(der);
    export_command->add_option("--out,-o", exp->out, "Output file (- for standard output)")->capture_default_str();
    export_command->callback([&g, exp] { g.action = [&g, exp] { return RunExport(g, *exp); }; });

    auto del = std::make_shared<CertOptions>();
    auto* remove = CertCommand(group, "delete", "Delete a key's certificate (asks first on a terminal)", del);
    AddKindOption(remove, del->kind, "Key: signature or exchange");
    remove->add_flag("--yes,-y", del->yes, "Do not ask for confirmation on a terminal");
    remove->callback([&g, del] { g.action = [&g, del] { return RunDelete(g, *del); }; });

    auto lst = std::make_shared<CertOptions>();
    auto* list = CertCommand(group, "list", "Which keys have a certificate, with its subject", lst);
    list->add_flag("--json", lst->json, "One JSON document: {container, certificates: [{key, stored, bytes, subject}]}");
    list->callback([&g, lst] { g.action = [&g, lst] { return RunList(g, *lst); }; });

    auto* csp = app.add_subcommand("csp", "The container's CSP information (12 bytes)");
    csp->require_subcommand(1);
    auto read_options = std::make_shared<CspOptions>();
    auto* read = csp->add_subcommand("read", "Print the CSP information in hexadecimal");
    AddContainerOptions(read, read_options->container);
    read->add_flag("--json", read_options->json, "One JSON document: {csp_info}");
    read->callback([&g, read_options] { g.action = [&g, read_options] { return RunCspRead(g, *read_options); }; });
    // csp write has its own CspOptions, separate from csp read's.
    auto write_options = std::make_shared<CspOptions>();
    auto* write = csp->add_subcommand("write", "Write 1 to 12 bytes of CSP information from offset 0");
    AddContainerOptions(write, write_options->container);
    write->add_option("data", write_options->hex, "The bytes in hexadecimal")->required();
    write->callback([&g, write_options] { g.action = [&g, write_options] { return RunCspWrite(g, *write_options); }; });
}

}  // namespace qx::tool
