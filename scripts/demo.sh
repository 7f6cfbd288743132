#!/usr/bin/env bash
# Installs the dependencies, builds the demo program and runs it: a new virtual token in
# a temporary directory is created, issued, given a key container, and its user PIN is
# verified, changed and unblocked. Exits with the demo's status (0 = every step as
# expected). Arguments go to the demo (--keep keeps the token, --trace shows the APDUs).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target qxdemo -j"$(nproc)"
exec build/tools/qxdemo "$@"
