// What the key, signature, envelope, certificate and CSP commands share: a selected key
// container with the user PIN proved, key slots by name, files in and out, and public
// keys and certificates in the forms OpenSSL reads.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <qxapp/smart_key.h>

#include "pin_source.h"
#include "session.h"
#include "tool.h"

namespace qx::tool {

struct ContainerChoice {
    std::string name;
    PinOptions pins;
};

/// Adds --container NAME (required) and the user PIN's --pin-file / --pin-env.
void AddContainerOptions(CLI::App* command, ContainerChoice& choice);

/// Connects, proves the user PIN (from the file or the environment with the card's own
/// answer, else through the library's dialog) and selects the container; then runs body.
int WithContainer(const Globals& g, const ContainerChoice& choice,
                  const std::function<int(CSmart_Key& key)>& body);

/// Key kind: 0 exchange, 1 signature ("exchange" / "signature" on the command line).
void AddKindOption(CLI::App* command, std::string& kind, const std::string& help);
inline int KindNumber(const std::string& kind) { return kind == "signature" ? 1 : 0; }

/// A whole file, or standard input for "-". Nothing (after a message) when it cannot be read.
std::optional<Bytes> ReadInput(const std::string& path);
/// Writes the file (mode 0644 by umask), or standard output for "-". False after a message.
bool WriteOutput(const std::string& path, ByteView data);

/// The public key of a PUBLIC_KEY record as DER SubjectPublicKeyInfo, or PEM text.
std::optional<Bytes> PublicKeyDer(const PUBLIC_KEY& key);
std::optional<Bytes> PublicKeyPem(const PUBLIC_KEY& key);
/// SHA-256 of the DER SubjectPublicKeyInfo, hexadecimal: the usual key fingerprint.
std::string PublicKeyFingerprint(const PUBLIC_KEY& key);

/// Certificate bytes from PEM or DER input, as DER. Nothing (after a message) otherwise.
std::optional<Bytes> CertificateDer(ByteView input);
/// PEM text of a DER certificate.
std::optional<Bytes> CertificatePem(ByteView der);
/// The subject of a DER certificate in OpenSSL's one-line form ("" when unreadable).
std::string CertificateSubject(ByteView der);

/// Reverses bytes: the library's RSA blocks are least significant byte first.
Bytes Reversed(ByteView bytes);

}  // namespace qx::tool
