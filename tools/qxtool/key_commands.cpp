// key generate | list | export: the RSA key pairs of a key container. A container has two
// slots, the exchange key (encryption, envelopes) and the signature key, each 1024 or
// 512 bits. Where the pair is made (on the card, or on the host and stored as blobs) is
// the card's decision (card info shows it).
#include <iostream>
#include <memory>

#include <qxapp/smart_key.h>

#include "container_session.h"
#include "json.h"

namespace qx::tool {
namespace {

// A PUBLIC_KEY with buffers of its own (the record never owns them).
struct OwnedPublicKey {
    uint8_t modulus[129] = {};
    uint8_t exponent[5] = {};
    // The record's pointers aim at this struct's own arrays, so a copy of an OwnedPublicKey would
    // leave the copy's record pointing into the original.
    PUBLIC_KEY record{0, modulus, exponent};
};

// Kind 1 is the signature slot. Every other value, including 0, reads as exchange.
const char* KindName(int kind) { return kind == 1 ? "signature" : "exchange"; }

// KeyIsValid's state: 0 none, 1 a 1024-bit key, 2 a 512-bit key.
int StateBits(int16_t state) { return state == 1 ? 1024 : state == 2 ? 512 : 0; }

struct GenerateOptions {
    ContainerChoice container;
    std::string kind = "signature";
    int bits = 1024;
    std::string out;
    bool yes = false;
};

int RunGenerate(const Globals& g, const GenerateOptions& o) {
    const int kind = KindNumber(o.kind);
    // The key type combines slot and size: signature adds 2 and 512 bits adds 1. So signature/1024
    // gives 2, signature/512 gives 3 and exchange/512 gives 1.
    const int16_t key_type = static_cast<int16_t>((kind == 1 ? 2 : 0) + (o.bits == 512 ? 1 : 0));
    return WithContainer(g, o.container, [&](CSmart_Key& key) {
        int16_t exchange = 0, sign = 0;
        uint16_t st = key.KeyIsValid(&exchange, &sign);
        if (st != kSwSuccess) return Fail("reading the key states", st);
        // Only an occupied slot needs confirmation, and --yes is passed through to Confirm. A
        // refusal exits with kExitCancelled before anything is generated.
        if (StateBits(kind == 1 ? sign : exchange) != 0 &&
            !Confirm(std::string("replace the ") + KindName(kind) + " key of " + ShownName(o.container.name) + "?",
                     o.yes))
            return Error("nothing generated", kExitCancelled);
        if (ProgressWanted())
            std::cerr << "qxtool: generating a " << o.bits << "-bit " << KindName(kind) << " key pair...\n";
        OwnedPublicKey generated;
        // The new public key is written into generated's own buffers, and the bits it reports are
        // what the output line prints.
        st = key.GenerateRSAKey_LoadPub(&generated.record, key_type);
        if (st != kSwSuccess) return FailPin("generating the key", st, "user PIN");
        std::cout << "generated a " << generated.record.bits << "-bit " << KindName(kind) << " key in "
                  << ShownName(o.container.name) << "\n"
                  << "SHA-256 of the public key " << PublicKeyFingerprint(generated.record) << "\n";
        // The PEM file is written only after generation has succeeded and the result has been
        // printed. If encoding or writing fails here, the new key stays on the card but the exit
        // code reports the failure.
        if (!o.out.empty()) {
            const std::optional<Bytes> pem = PublicKeyPem(generated.record);
            if (!pem) return Error("cannot encode the public key");
            if (!WriteOutput(o.out, *pem)) return kExitFile;
        }
        return kExitOk;
    });
}

struct ListOptions {
    ContainerChoice container;
    bool json = false;
};

int RunList(const Globals& g, const ListOptions& o) {
    return WithContainer(g, o.container, [&](CSmart_Key& key) {
        // Index 0 holds the exchange state and index 1 the signature state, matching the kind
        // numbers the loop passes to KindName and Get_PublicKey.
        int16_t states[2] = {};
        uint16_t st = key.KeyIsValid(&states[0], &states[1]);
        if (st != kSwSuccess) return Fail("reading the key states", st);
        // The status of CERIsValid is not checked. If the call fails, both entries keep -1 and the
        // listing shows no certificate.
        int16_t certs[2] = {-1, -1};
        key.CERIsValid(&certs[0], &certs[1]);
        std::vector<std::string> items;
        // rc changes only when a public key read fails. The loop keeps going so that both slots
        // are still listed.
        int rc = kExitOk;
        if (!o.json) std::printf("%-9s  %4s  %-11s  %s\n", "key", "bits", "certificate", "SHA-256 of the public key");
        for (int kind = 0; kind < 2; ++kind) {
            const int bits = StateBits(states[kind]);
            std::string fingerprint, problem;
            if (bits != 0) {
                // A key the property names but the card cannot hand over is listed with
                // the reason; the other slot is still shown.
                OwnedPublicKey pub;
                st = key.Get_PublicKey(&pub.record, static_cast<int16_t>(kind));
                if (st == kSwSuccess) {
                    fingerprint = PublicKeyFingerprint(pub.record);
                } else {
                    problem = StatusText(st);
                    rc = Fail(std::string("reading the ") + KindName(kind) + " public key", st);
                }
            }
            const bool cert = certs[kind] == 1;
            if (o.json) {
                JsonObject item;
                item.Str("key", KindName(kind)).Num("bits", bits).Bool("certificate", cert);
                // sha256 is JSON null whenever no fingerprint was obtained, whether the slot is
                // empty or the key could not be read.
                item.Raw("sha256", fingerprint.empty() ? "null" : JsonString(fingerprint));
                if (!problem.empty()) item.Str("error", problem);
                items.push_back(item.Text());
            } else {
                std::printf("%-9s  %4s  %-11s  %s\n", KindName(kind), bits ? std::to_string(bits).c_str() : "-",
                            cert ? "stored" : "-",
                            !bits ? "(no key)" : problem.empty() ? fingerprint.c_str() : ("unreadable: " + problem).c_str());
            }
        }
        if (o.json) {
            JsonObject doc;
            // Name emits "container" and "container_hex" from the raw name bytes.
            doc.Name("container", ByteView(reinterpret_cast<const uint8_t*>(o.container.name.data()),
                                           o.container.name.size()));
            std::cout << doc.Raw("keys", JsonArray(items)).Text() << "\n";
        }
        // The rows were written with printf; flushing here pushes them out before the command
        // returns.
        std::fflush(stdout);
        return rc;
    });
}

struct ExportOptions {
    ContainerChoice container;
    std::string kind = "signature";
    bool pem = false;  // the default; the flag is there for symmetry with --der
    bool der = false;
    std::string out = "-";
};

int RunExport(const Globals& g, const ExportOptions& o) {
    const int kind = KindNumber(o.kind);
    return WithContainer(g, o.container, [&](CSmart_Key& key) {
        OwnedPublicKey pub;
        const uint16_t st = key.Get_PublicKey(&pub.record, static_cast<int16_t>(kind));
        // A successful read that reports zero bits also counts as an empty slot. The card's
        // failure message is printed only when the read itself failed.
        if (st != kSwSuccess || pub.record.bits == 0) {
            if (st != kSwSuccess) Fail(std::string("reading the ") + KindName(kind) + " public key", st);
            return Error(std::string("container ") + ShownName(o.container.name) + " has no " + KindName(kind) +
                         " key (qxtool key generate)");
        }
        // PEM is used unless --der is given. --pem and --der exclude each other, so at most one of
        // them is set.
        const std::optional<Bytes> encoded = o.der ? PublicKeyDer(pub.record) : PublicKeyPem(pub.record);
        if (!encoded) return Error("cannot encode the public key");
        return WriteOutput(o.out, *encoded) ? kExitOk : kExitFile;
    });
}

}  // namespace

// Each subcommand's options live in a shared_ptr captured by its callback, so they outlive this
// function. The parse callback only stores g.action; main runs that action after parsing and
// applying the globals.
void AddKeyCommands(CLI::App& app, Globals& g) {
    auto* group = app.add_subcommand("key", "RSA key pairs of a key container: generate, list, export");
    // Exactly one of generate, list or export must follow "key".
    group->require_subcommand(1);

    auto gen = std::make_shared<GenerateOptions>();
    auto* generate = group->add_subcommand("generate", "Generate a key pair into a slot (on the card or the host, "
                                                       "as the card decides); asks before replacing a key");
    AddContainerOptions(generate, gen->container);
    AddKindOption(generate, gen->kind, "Slot: exchange or signature");
    // Only 1024 and 512 are accepted, the two sizes RunGenerate folds into the key type.
    generate->add_option("--bits", gen->bits, "Modulus size: 1024 or 512")
        ->check(CLI::IsMember({1024, 512}))
        ->capture_default_str();
    generate->add_option("--out,-o", gen->out, "Also write the public key (PEM) to this file");
    generate->add_flag("--yes,-y", gen->yes, "Do not ask for confirmation on a terminal");
    generate->callback([&g, gen] { g.action = [&g, gen] { return RunGenerate(g, *gen); }; });

    auto list_options = std::make_shared<ListOptions>();
    auto* list = group->add_subcommand("list", "The container's keys: size, certificate, fingerprint");
    AddContainerOptions(list, list_options->container);
    list->add_flag("--json", list_options->json, "One JSON document: {container, keys: [{key, bits, certificate, sha256}]}");
    list->callback([&g, list_options] { g.action = [&g, list_options] { return RunList(g, *list_options); }; });

    auto ex = std::make_shared<ExportOptions>();
    auto* exp = group->add_subcommand("export", "Write a public key as SubjectPublicKeyInfo (PEM, or DER)");
    AddContainerOptions(exp, ex->container);
    AddKindOption(exp, ex->kind, "Slot: exchange or signature");
    auto* pem = exp->add_flag("--pem", ex->pem, "PEM (the default)");
    auto* der = exp->add_flag("--der", ex->der, "DER instead of PEM");
    // --pem and --der cannot be given together.
    pem->excludes(der);
    exp->add_option("--out,-o", ex->out, "Output file (- for standard output)")->capture_default_str();
    exp->callback([&g, ex] { g.action = [&g, ex] { return RunExport(g, *ex); }; });
}

}  // namespace qx::tool
