#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Used by the README's commands and by CI; safe to run again.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libssl-dev            # libcrypto: DES, 3DES, RC2, SHA-1, MD5, RSA, random
  libpcsclite-dev       # PC/SC reader back end
  pcscd vsmartcard-vpcd # the PC/SC tests: pcscd with vpcd's virtual readers, served by qxtool token serve
  pcsc-tools opensc     # scriptor, pcsc_scan, opensc-tool: other PC/SC programs on the same card
  libcli11-dev          # qxtool's command line
  libgtest-dev libgmock-dev libbenchmark-dev
  pinentry-tty pinentry-curses   # PIN dialogs; also driven by the tests
  tmux                  # drives pinentry on a pseudo-terminal in the tests
  openssl
  libp11-kit-dev        # the PKCS#11 header the module is built with
  opensc gnutls-bin     # pkcs11-tool and p11tool: the module's tests drive them
  libengine-pkcs11-openssl libnss3-tools   # OpenSSL and NSS as PKCS#11 clients
  nlohmann-json3-dev    # the tool tests parse qxtool --json output
  gettext               # msgfmt: the PIN dialog message catalogues
  help2man              # qxtool's man page
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
