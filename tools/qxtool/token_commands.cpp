// token create | list | info | erase: virtual token images in the token directory.
// These work on the image files themselves; no reader back end is involved. token serve
// (token_serve.cpp) puts an image into pcscd.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>

#include <qxapp/status.h>
#include <qxtoken/token.h>

#include "json.h"
#include "tool.h"

namespace qx::tool {
namespace {

namespace fs = std::filesystem;

// The defaults are the ones --help shows through capture_default_str. The struct is shared between
// the parser and the deferred action.
struct CreateOptions {
    std::string type = "I";
    std::string version = "8601";
    std::string profile = "default";
    bool force = false;
    bool yes = false;
};

// The JSON fields that list and info have in common. The object is returned still open, so RunInfo
// can append image_bytes and files before calling Text. issued is true when the card has any file.
JsonObject TokenJson(int port, const fs::path& image, const token::TokenInfo& info) {
    const auto& p = info.profile;
    JsonObject o;
    o.Num("port", port)
        .Str("image", image.string())
        .Str("version", Hex(ByteView(p.version.data(), 2)))
        .Str("type", std::string(1, p.type_letter))
        .Str("serial", Hex(ByteView(p.serial.data(), p.serial.size())))
        .Num("free_memory", info.free_memory)
        .Num("apdu_count", static_cast<long long>(info.apdu_count))
        .Bool("issued", !info.files.empty());
    return o;
}

std::string Where(int port) { return "port " + std::to_string(port) + " (" + token::ImagePath(port).string() + ")"; }

// The option checks have already made type one letter and version four hex digits, so the indexing
// below stays in range.
int RunCreate(const Globals& g, const CreateOptions& o) {
    // Any profile other than "small" means the default one; the --profile check lets only those
    // two through.
    token::Profile profile = o.profile == "small" ? token::SmallProfile() : token::DefaultProfile();
    profile.type_letter = o.type[0];
    // Example: "8601" parses to {0x86, 0x01}, which are stored as the card's two version bytes.
    const std::optional<Bytes> version = ParseHex(o.version);
    profile.version = {(*version)[0], (*version)[1]};
    // An unaccepted version only draws a note; the image is still created, so refused cards can be
    // made on purpose.
    const bool accepted_version = o.version == "0081" || o.version == "8601";
    if (!accepted_version)
        std::cerr << "qxtool: note: the library accepts versions 0081 and 8601 only; this card will be refused\n";

    const fs::path image = token::ImagePath(g.port);
    std::error_code ec;
    // The prompt comes only when --force would overwrite something. Without --force, kFailIfExists
    // makes CreateImage return kTokenExists, which is reported below.
    if (o.force && fs::exists(image, ec) &&
        !Confirm("replace the token image " + image.string() + " and everything on its card?", o.yes))
        return Error("nothing replaced", kExitCancelled);
    const uint16_t st = token::CreateImage(
        image, profile, o.force ? token::CreateMode::kReplace : token::CreateMode::kFailIfExists);
    // The statuses that belong to the token layer are checked first; Fail maps any other status to
    // its exit code.
    if (st == token::kTokenExists)
        return Error("a token image already exists at " + Where(g.port) + "; --force replaces it");
    if (st == token::kTokenIoError) return Error("cannot write the token image " + image.string(), kExitFile);
    if (st != kSwSuccess) return Fail("cannot create the token image at " + Where(g.port), st);

    token::TokenInfo info;
    std::cout << "created " << image.string() << "\n";
    // Creation has already succeeded, so a failed re-inspection only skips the description; the
    // exit code stays kExitOk.
    if (token::InspectImage(image, &info) == kSwSuccess) std::cout << token::DescribeToken(info);
    return kExitOk;
}

// A missing image is "no token" (5), one that is there but cannot be read a file error (6).
int ImageError(int port, const fs::path& image, uint16_t st) {
    std::error_code ec;
    // Existence is checked here, not taken from st, so a missing file always gives kExitNoToken,
    // whatever status the caller passes.
    if (!fs::exists(image, ec)) {
        Error("no virtual token at port " + std::to_string(port) + ": " + image.string() + " does not exist");
        return Error("create one with: qxtool token create --port " + std::to_string(port), kExitNoToken);
    }
    // Fail prints the status and any reader note, but its exit code is dropped; an existing image
    // that fails is always kExitFile.
    Fail("cannot use the token image " + image.string(), st);
    return kExitFile;
}

int RunInfo(const Globals& g, bool json) {
    const fs::path image = token::ImagePath(g.port);
    token::TokenInfo info;
    const uint16_t st = token::InspectImage(image, &info);
    if (st != kSwSuccess) return ImageError(g.port, image, st);
    if (json) {
        std::vector<std::string> files;
        for (const token::FileSummary& f : info.files) {
            char fid[8];
            // Example: fid 0x3F00 prints as "3F00", four uppercase hex digits.
            std::snprintf(fid, sizeof fid, "%04X", f.fid);
            files.push_back(JsonObject()
                                .Num("depth", f.depth)
                                .Str("fid", fid)
                                .Num("kind", f.kind)
                                .Num("size", f.size)
                                .Num("free", f.free)
                                .Num("entries", f.entries)
                                .Bool("master_key", f.master_key)
                                .Bool("rsa_key", f.rsa_key)
                                .Text());
        }
        // The shared fields, plus what only info shows: the image size and the file tree.
        std::cout << TokenJson(g.port, image, info)
                         .Num("image_bytes", static_cast<long long>(info.image_bytes))
                         .Raw("files", JsonArray(files))
                         .Text()
                  << "\n";
        return kExitOk;
    }
    std::cout << "image " << image.string() << " (" << info.image_bytes << " bytes)\n" << token::DescribeToken(info);
    return kExitOk;
}

int RunErase(const Globals& g, bool yes) {
    const fs::path image = token::ImagePath(g.port);
    std::error_code ec;
    // The image is missing here, so ImageError takes its no-token branch; the status is there only
    // for its other branch.
    if (!fs::exists(image, ec)) return ImageError(g.port, image, kRdNoReader);
    // Nothing is deleted before confirmation; a refusal returns kExitCancelled.
    if (!Confirm("delete the token image " + image.string() + " and everything on its card?", yes))
        return Error("nothing erased", kExitCancelled);
    const uint16_t st = token::EraseImage(image);
    if (st == token::kTokenIoError) return Error("cannot delete the token image " + image.string(), kExitFile);
    if (st != kSwSuccess) return Fail("cannot erase the token at " + Where(g.port), st);
    std::cout << "erased " << image.string() << "\n";
    return kExitOk;
}

// The port of an image name "port-<digits>.qxt" (1 to 5 digits).
std::optional<int> ImagePort(std::string_view name) {
    // Example: "port-21.qxt" gives 21, "port-.qxt" and "port-123456.qxt" give nothing. With at
    // most five digits the value stays at 99999 or below, so the int cannot overflow.
    constexpr std::string_view kPrefix = "port-", kSuffix = ".qxt";
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
    // The prefix and suffix cannot overlap, so after both have matched the subtraction cannot go
    // below zero.
    const std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    int port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    return port;
}

int RunList(bool json) {
    const fs::path dir = token::TokenDirectory();
    std::error_code ec;
    std::vector<std::pair<int, fs::path>> images;
    // With the error_code, a missing or unreadable directory gives no entries instead of throwing,
    // and the listing says there are no token images.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (const std::optional<int> port = ImagePort(entry.path().filename().string()))
            images.emplace_back(*port, entry.path());
    }
    // Sorting is by port, then by path. "port-021.qxt" and "port-21.qxt" both give port 21 and are
    // listed as two entries.
    std::sort(images.begin(), images.end());
    if (json) {
        std::vector<std::string> items;
        for (const auto& [port, path] : images) {
            token::TokenInfo info;
            const uint16_t st = token::InspectImage(path, &info);
            // An image that cannot be inspected stays in the list with its error, instead of
            // ending the listing.
            if (st != kSwSuccess)
                items.push_back(JsonObject().Num("port", port).Str("image", path.string()).Str("error", StatusText(st)).Text());
            else
                items.push_back(TokenJson(port, path, info).Text());
        }
        std::cout << JsonObject().Str("token_directory", dir.string()).Raw("tokens", JsonArray(items)).Text() << "\n";
        return kExitOk;
    }
    std::cout << "token directory " << dir.string() << "\n";
    if (images.empty()) {
        std::cout << "no token images (create one with: qxtool token create)\n";
        return kExitOk;
    }
    std::printf("%5s  %-7s  %-4s  %-18s  %6s  %8s  %s\n", "port", "version", "type", "serial", "free", "APDUs",
                "card");
    for (const auto& [port, path] : images) {
        token::TokenInfo info;
        const uint16_t st = token::InspectImage(path, &info);
        if (st != kSwSuccess) {
            std::printf("%5d  %s\n", port, StatusText(st).c_str());
            continue;
        }
        const auto& p = info.profile;
        // The two version bytes print separately, e.g. "86 01", matching the format of the error
        // messages in session.cpp.
        std::printf("%5d  %02X %02X    %-4c  %-18s  %6u  %8llu  %s\n", port, p.version[0], p.version[1],
                    p.type_letter, Hex(p.serial).c_str(), info.free_memory,
                    static_cast<unsigned long long>(info.apdu_count), info.files.empty() ? "blank" : "issued");
    }
    std::fflush(stdout);
    return kExitOk;
}

}  // namespace

void AddTokenCommands(CLI::App& app, Globals& g) {
    auto* token = app.add_subcommand("token", "Virtual token images (port-<port>.qxt in the token directory)");
    token->require_subcommand(1);

    auto create_options = std::make_shared<CreateOptions>();
    auto* create = token->add_subcommand("create", "Create a blank virtual token at --port");
    // A CLI11 check accepts a value by returning an empty string; any other string is the error
    // shown to the user.
    create->add_option("--type", create_options->type, "Card type letter: I or H on-card RSA, others (G) host RSA")
        ->check([](const std::string& v) {
            return v.size() == 1 && v[0] >= 'A' && v[0] <= 'Z' ? std::string() : "one letter A to Z";
        })
        ->capture_default_str();
    create->add_option("--version", create_options->version, "Card version, 4 hex digits: 8601 or 0081")
        ->check([](const std::string& v) {
            // Both the length and the hex parse are checked, so RunCreate can read exactly two
            // version bytes.
            return v.size() == 4 && ParseHex(v) ? std::string() : "4 hexadecimal digits";
        })
        ->capture_default_str();
    create->add_option("--profile", create_options->profile, "Memory: default (ten containers) or small (one)")
        ->check(CLI::IsMember({"default", "small"}))
        ->capture_default_str();
    create->add_flag("--force", create_options->force, "Replace an existing image (asks first on a terminal)");
    create->add_flag("--yes,-y", create_options->yes, "Do not ask for confirmation on a terminal");
    // g is captured by reference, so it must outlive the action, which runs after parsing.
    create->callback([&g, create_options] { g.action = [&g, create_options] { return RunCreate(g, *create_options); }; });

    auto list_json = std::make_shared<bool>(false);
    auto* list = token->add_subcommand("list", "List the token images of the token directory");
    list->add_flag("--json", *list_json, "One JSON document: {token_directory, tokens: [...]}");
    list->callback([&g, list_json] { g.action = [list_json] { return RunList(*list_json); }; });
    auto info_json = std::make_shared<bool>(false);
    auto* info = token->add_subcommand("info", "Show the card, memory, APDU count and file tree of the token at --port");
    info->add_flag("--json", *info_json, "One JSON document, the file tree included");
    info->callback([&g, info_json] { g.action = [&g, info_json] { return RunInfo(g, *info_json); }; });
    auto erase_yes = std::make_shared<bool>(false);
    auto* erase = token->add_subcommand("erase", "Delete the token image at --port (asks first on a terminal)");
    erase->add_flag("--yes,-y", *erase_yes, "Do not ask for confirmation on a terminal");
    erase->callback([&g, erase_yes] { g.action = [&g, erase_yes] { return RunErase(g, *erase_yes); }; });
    // token serve is added to the same group, so it also falls under require_subcommand(1).
    AddServeCommand(*token, g);
}

}  // namespace qx::tool
