// Connecting qxtool to a card: which reader back end serves, exactly which port, and
// what to tell the user when no card answers.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <qxapp/reader.h>
#include <qxapp/smart_key.h>

#include "tool.h"

namespace qx::tool {

struct ReaderChoice {
    std::shared_ptr<ReaderLibrary> library;
    std::string name;   // "pcsc", "virtual", "none"
    std::string where;  // for messages: the token image or the PC/SC reader index
};

/// --reader, else QXAPP_READER, else PC/SC when the PC/SC service has a reader at the
/// port, else the virtual token. Nothing (and a message in *error) for an unknown name.
std::optional<ReaderChoice> ChooseReader(const Globals& g, std::string* error);

/// What the connection found.
struct Connection {
    ReaderChoice reader;
    int port = 0;
    uint32_t handle = 0;
    /// The card answered GET INFO with a version the library accepts.
    bool accepted = false;
};

enum class CardNeed {
    kAccepted,  // fail unless the library accepted the card
    kIssued,    // the same, for commands that work on an issued card (a blank one is named)
    kAnyCard,   // an open port is enough (raw APDUs, card info)
};

/// Binds the chosen reader, opens exactly g.port (no scan of further ports) and runs
/// `body` on the connected key; disconnects and unbinds afterwards. Returns the body's
/// exit code, or kExitFailed / kExitUsage after a message when no card could be used.
int WithCard(const Globals& g, CardNeed need,
             const std::function<int(CSmart_Key& key, const Connection& connection)>& body);

}  // namespace qx::tool
