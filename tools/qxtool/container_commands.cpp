// container list | create | select | activate | revoke | clear: the key containers of
// an issued card, addressed by name (3 to 124 bytes) or, where the library allows it,
// by directory identifier (--id ADF2).
#include <cstdio>
#include <iostream>
#include <memory>

#include <qxapp/container_record.h>
#include <qxapp/smart_key.h>

#include "json.h"
#include "pin_source.h"
#include "session.h"

namespace qx::tool {
namespace {

using container_record::kMaxName;
using container_record::kMaxRecords;
using container_record::kStateActive;
using container_record::kStateFree;
// Bytes per record in the container list, as defined by container_record.
constexpr size_t kRecordSize = container_record::kLength;

// One parsed list record. number is its 1-based position in the list. bad_length is set when the
// name length byte exceeds kMaxName or runs past the record.
struct ContainerRecord {
    int number = 0;
    uint8_t id[2] = {};
    uint8_t state = 0;
    Bytes name;      // empty when the record's length byte is out of range
    bool bad_length = false;
};

// Reads every record of the list; nothing (after a message) when the card refuses.
std::optional<std::vector<ContainerRecord>> ReadList(CSmart_Key& key) {
    // The buffer is sized for kMaxRecords records.
    Bytes list(kRecordSize * kMaxRecords);
    int16_t length = 0;
    const uint16_t st = key.Read_ContainerList(list.data(), &length, 0);
    if (st != kSwSuccess) {
        Fail("reading the container list", st);
        return std::nullopt;
    }
    std::vector<ContainerRecord> records;
    // The reported length is clamped between 0 and the buffer size, so a negative or oversized
    // value cannot widen the view.
    ByteCursor cursor(ByteView(list).first(std::min<size_t>(static_cast<size_t>(std::max<int16_t>(length, 0)), list.size())));
    // Only whole records are taken. A trailing partial record fails take() and is dropped.
    while (auto raw = cursor.take(kRecordSize)) {
        ByteCursor field(*raw);
        ContainerRecord r;
        r.number = static_cast<int>(records.size()) + 1;
        // Record layout: two identifier bytes, a state byte, a name length byte, then the name.
        const ByteView id = *field.take(2);
        r.id[0] = id[0];
        r.id[1] = id[1];
        r.state = *field.take_u8();
        const uint8_t name_length = *field.take_u8();
        // The name is kept only if its length byte fits both the remaining record bytes and
        // kMaxName. A zero length is a valid empty name, not a bad one.
        if (auto name = field.take(name_length); name && name_length <= kMaxName) r.name.assign(name->begin(), name->end());
        else r.bad_length = true;
        records.push_back(std::move(r));
    }
    return records;
}

// Names the two known states. Any other byte is shown in hex, so 0x7F gives "state 7F".
std::string StateText(uint8_t state) {
    if (state == kStateFree) return "free";
    if (state == kStateActive) return "active";
    char text[16];
    std::snprintf(text, sizeof text, "state %02X", state);
    return text;
}

// Handles container list, which needs an issued card. In JSON a record with a bad name length has
// name null plus bad_name_length true.
int RunList(const Globals& g, bool json) {
    return WithCard(g, CardNeed::kIssued, [json](CSmart_Key& key, const Connection&) {
        auto records = ReadList(key);
        if (!records) return kExitFailed;
        if (json) {
            std::vector<std::string> items;
            for (const ContainerRecord& r : *records) {
                JsonObject item;
                item.Num("record", r.number).Str("id", Hex(ByteView(r.id, 2))).Str("state", StateText(r.state));
                if (r.bad_length) item.Raw("name", "null").Bool("bad_name_length", true);
                else item.Name("name", r.name);
                items.push_back(item.Text());
            }
            std::cout << JsonObject().Raw("containers", JsonArray(items)).Text() << "\n";
            return kExitOk;
        }
        std::printf("%6s  %-4s  %-8s  %s\n", "record", "id", "state", "name");
        for (const ContainerRecord& r : *records) {
            const std::string name = r.bad_length ? "(bad name length)" : ShownName(r.name);
            const std::string id = Hex(ByteView(r.id, 2)), state = StateText(r.state);
            // When the shown name is empty, the row is printed without a name column.
            if (name.empty()) std::printf("%6d  %s  %s\n", r.number, id.c_str(), state.c_str());
            else std::printf("%6d  %s  %-8s  %s\n", r.number, id.c_str(), state.c_str(), name.c_str());
        }
        std::fflush(stdout);
        return kExitOk;
    });
}

enum class Action { kCreate, kSelect, kActivate, kRevoke, kClear };

// Options of one container action. name and id are mutually exclusive on the command line.
struct ContainerOptions {
    std::string name;
    std::string id;
    PinOptions pins;
    bool yes = false;
};

// The bytes the library takes: the name, or the two identifier bytes (length 2 is how
// it tells an identifier from a name). Nothing (after a message) for unusable input.
std::optional<Bytes> Argument(const ContainerOptions& o) {
    if (!o.id.empty()) {
        std::optional<Bytes> id = ParseHex(o.id);
        if (!id || id->size() != 2) {
            Error("--id takes a directory identifier of 4 hex digits, e.g. ADF2", kExitUsage);
            return std::nullopt;
        }
        return id;
    }
    // Reached only when --id is absent.
    if (o.name.empty()) {
        Error("give a container name, or --id with its directory identifier", kExitUsage);
        return std::nullopt;
    }
    if (o.name.size() < 3 || o.name.size() > kMaxName) {
        // Two bytes would be taken for an identifier, and a record holds 124 at most.
        Error("a container name has 3 to 124 bytes (use --id for an identifier)", kExitUsage);
        return std::nullopt;
    }
    return Bytes(o.name.begin(), o.name.end());
}

// Prints every record matching the argument: by identifier when it has 2 bytes, otherwise by name.
// Records with a bad name length never match by name, and several matches are each printed. If the
// list cannot be read, only ReadList's message appears.
void ReportRecord(CSmart_Key& key, const Bytes& name) {
    auto records = ReadList(key);
    if (!records) return;
    for (const ContainerRecord& r : *records) {
        // A 2-byte argument is always an identifier here, since Argument refuses names shorter
        // than 3 bytes.
        const bool by_id = name.size() == 2 && name[0] == r.id[0] && name[1] == r.id[1];
        if (by_id || (!r.bad_length && r.name == name))
            std::cout << "record " << r.number << ", " << Hex(ByteView(r.id, 2)) << ", " << StateText(r.state) << "\n";
    }
}

// The name of the record with this directory identifier, for the library calls that take
// a name only. Nothing (after a message) when no record has it or its name is unusable.
std::optional<Bytes> NameOfId(CSmart_Key& key, const Bytes& id) {
    auto records = ReadList(key);
    if (!records) return std::nullopt;
    for (const ContainerRecord& r : *records) {
        if (r.id[0] != id[0] || r.id[1] != id[1]) continue;
        // A name shorter than 3 bytes would fail the same rule Argument applies to a typed name,
        // and 2 bytes would be taken for an identifier.
        if (r.bad_length || r.name.size() < 3) {
            Error("the container record with identifier " + Hex(id) + " has no usable name");
            return std::nullopt;
        }
        return r.name;
    }
    Error("no container record has the identifier " + Hex(id));
    return std::nullopt;
}

// Handles create, select, activate, revoke and clear. Create with --id is refused, the argument is
// built, revoke and clear are confirmed, and the PIN source is opened, all before connecting. Any
// failure in these steps therefore leaves the card untouched.
int RunContainer(const Globals& g, Action action, const ContainerOptions& o) {
    if (action == Action::kCreate && !o.id.empty())
        return Error("container create takes a name: a new container is named, and its record and directory "
                     "are chosen by the card (use container activate --id for an existing one)",
                     kExitUsage);
    std::optional<Bytes> arg = Argument(o);
    if (!arg) return kExitUsage;
    // The label keeps showing an identifier in hex (e.g. ADF2) even after the identifier is
    // swapped for a name below.
    const std::string shown = o.id.empty() ? ShownName(*arg) : Hex(*arg);
    if (action == Action::kRevoke && !Confirm("revoke container " + shown + " and delete its keys?", o.yes))
        return Error("nothing revoked", kExitCancelled);
    if (action == Action::kClear && !Confirm("delete the keys and files of container " + shown + "?", o.yes))
        return Error("nothing cleared", kExitCancelled);
    // The PIN source is opened before connecting and lives until RunContainer returns, covering
    // every library call in the lambda.
    ScopedPinSource pin_source;
    if (!pin_source.Open(o.pins)) return kExitFailed;
    return WithCard(g, CardNeed::kIssued, [&](CSmart_Key& key, const Connection&) {
        // Selecting and clearing take a name only: an identifier is looked up first.
        if (!o.id.empty() && (action == Action::kSelect || action == Action::kClear)) {
            std::optional<Bytes> name = NameOfId(key, *arg);
            if (!name) return kExitFailed;
            // arg now holds the name, so ReportRecord below matches by name while messages still
            // show the identifier.
            arg = std::move(name);
        }
        const auto* data = arg->data();
        // Names are at most kMaxName bytes and identifiers 2, so the int16_t length cannot
        // overflow.
        const auto length = static_cast<int16_t>(arg->size());
        const std::string& what = shown;
        uint16_t st = 0;
        uint8_t selected[2] = {};
        const char* verb = "";
        switch (action) {
            case Action::kCreate: st = key.Create_KeyContainer(data, length); verb = "create"; break;
            case Action::kSelect: st = key.Select_KeyContainer(data, length, selected); verb = "select"; break;
            case Action::kActivate: st = key.Active_KeyContainer(data, length); verb = "activate"; break;
            case Action::kRevoke: st = key.Revoke_KeyContainer(data, length); verb = "revoke"; break;
            case Action::kClear: st = key.Clear_AppDir(data, length); verb = "clear"; break;
        }
        if (st != kSwSuccess) {
            const int rc = FailPin(std::string("container ") + verb + " " + what, st, "user PIN");
            // The extra hint appears only when select reports container-not-found while the PINs
            // come from the dialog.
            if (st == kStContainerNotFound && action == Action::kSelect && o.pins.from_dialog())
                Error("a named container needs the user PIN: from the PIN dialog, --pin-file or --pin-env");
            return rc;
        }
        std::cout << "container " << verb << " " << what << ": " << StatusText(st) << "\n";
        // Select reports the directory the library wrote into selected. Every other action lists
        // the matching records instead.
        if (action == Action::kSelect) std::cout << "selected directory " << Hex(ByteView(selected, 2)) << "\n";
        else ReportRecord(key, *arg);
        return kExitOk;
    });
}

// Registers one action subcommand with its own ContainerOptions. Only revoke and clear get --yes.
// action is captured by value so each callback keeps its own.
void AddAction(CLI::App* group, Globals& g, Action action, const char* name, const char* help) {
    auto options = std::make_shared<ContainerOptions>();
    auto* command = group->add_subcommand(name, help);
    auto* name_option = command->add_option("name", options->name, "Container name (3 to 124 bytes)");
    auto* id_option = command->add_option("--id", options->id, "Directory identifier instead of a name (ADF1..ADFA)");
    name_option->excludes(id_option);
    if (action == Action::kRevoke || action == Action::kClear)
        command->add_flag("--yes,-y", options->yes, "Do not ask for confirmation on a terminal");
    AddPinOptions(command, options->pins, std::string("user PIN, if the library asks for it; ") + kUserPinVar);
    command->callback([&g, action, options] {
        g.action = [&g, action, options] { return RunContainer(g, action, *options); };
    });
}

}  // namespace

// Registers the container group: list with its JSON flag, then the five actions that share
// AddAction.
void AddContainerCommands(CLI::App& app, Globals& g) {
    auto* group = app.add_subcommand("container", "Key containers of an issued card");
    group->require_subcommand(1);
    auto json = std::make_shared<bool>(false);
    auto* list = group->add_subcommand("list", "List the container records: identifier, state, name");
    list->add_flag("--json", *json, "One JSON document: {\"containers\": [{record, id, state, name, name_hex}]}");
    list->callback([&g, json] { g.action = [&g, json] { return RunList(g, *json); }; });
    AddAction(group, g, Action::kCreate, "create", "Create (or re-activate) a container by name");
    AddAction(group, g, Action::kSelect, "select", "Select an active container (asks for the user PIN)");
    AddAction(group, g, Action::kActivate, "activate", "Mark a container active");
    AddAction(group, g, Action::kRevoke, "revoke", "Mark a container free and empty its directory (asks first)");
    AddAction(group, g, Action::kClear, "clear", "Empty an active container's directory, keeping its record (asks first)");
}

}  // namespace qx::tool
