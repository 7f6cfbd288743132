#!/usr/bin/env bash
# Installs the built tree into a temporary prefix and builds examples/ against it as
# C++11, once through find_package and once through pkg-config; then moves the prefix
# and builds again, so an installed tree that remembers where it was made fails here.
# The examples then run on a virtual token made and issued by the installed qxtool.
#
#   install_test.sh BUILD_DIR SOURCE_DIR CXX [EXTRA_FLAGS]
set -euo pipefail

build_dir=$1
source_dir=$2
cxx=$3
extra_flags=${4:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/qxapp-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

cmake --install "$build_dir" --prefix "$work/first" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }
libdir=$(cd "$work/first" && dirname "$(find . -name qxapp.pc | head -n1)")
[ -n "$libdir" ] || fail "no qxapp.pc installed"
libdir=$(dirname "$libdir")  # .../lib/pkgconfig -> .../lib
grep -q "$work" "$work/first/$libdir/pkgconfig/qxapp.pc" && fail "qxapp.pc names the install prefix"
grep -rq "$work/first" "$work/first/$libdir/cmake/qxapp" && fail "the CMake package names the install prefix"

[ -f "$work/first/share/bash-completion/completions/qxtool" ] || fail "bash completion not installed"
if command -v help2man >/dev/null; then
  grep -q "qxtool" "$work/first/share/man/man1/qxtool.1" || fail "man page not installed"
fi

# Every header an application needs, alone, as C++11 (provisioning.h needs C++20 and
# reader_select.h C++17, for std::filesystem).
headers() {
  local prefix=$1
  for header in smart_key.h status.h key_records.h reader.h pin_ui.h reader_transactions.h capabilities.h trace.h; do
    [ -f "$prefix/include/qxapp/$header" ] || fail "$header not installed"
    echo "#include <qxapp/$header>" | "$cxx" -std=c++11 -pedantic-errors -Wall -Wextra -Werror \
      -I"$prefix/include" -x c++ -fsyntax-only - || fail "$header does not compile as C++11"
  done
}

# find_package: a fresh build of examples/ with CMAKE_PREFIX_PATH only.
with_cmake() {
  local prefix=$1 name=$2 static=$3
  cmake -S "$source_dir/examples" -B "$work/$name" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="-Werror $extra_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$extra_flags" -DQXAPP_EXAMPLES_STATIC="$static" >"$work/$name.log" 2>&1 \
    || { cat "$work/$name.log"; fail "configure examples ($name)"; }
  cmake --build "$work/$name" -j2 >>"$work/$name.log" 2>&1 || { cat "$work/$name.log"; fail "build examples ($name)"; }
  grep -q -- "-std=c++11" "$work/$name/CMakeFiles/connect.dir/flags.make" \
    || fail "examples ($name) were not compiled as C++11"
}

# pkg-config: the compiler driver alone, as a Makefile or a script would.
with_pkg_config() {
  local prefix=$1 name=$2
  mkdir -p "$work/$name"
  local flags
  flags=$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs qxapp) || fail "pkg-config qxapp"
  for example in connect list_containers sign; do
    # shellcheck disable=SC2086
    "$cxx" -std=c++11 -pedantic-errors -Wall -Wextra -Werror $extra_flags "$source_dir/examples/$example.cpp" \
      $flags -o "$work/$name/$example" || fail "pkg-config build of $example ($name)"
  done
}

headers "$work/first"
with_cmake "$work/first" cmake-first OFF
with_pkg_config "$work/first" pc-first

# Run them on a virtual token issued by the installed tool.
export QXAPP_READER=virtual QXAPP_TOKEN_DIR="$work/tokens" QXAPP_PIN_UI=none QXAPP_SYSCONFDIR="$work/etc"
mkdir -p "$work/etc"
tool="$work/first/bin/qxtool"
"$tool" token create >/dev/null || fail "qxtool token create"
printf '88888888\n1234\n' >"$work/pins" && chmod 600 "$work/pins"
"$tool" card issue --pin-file "$work/pins" >/dev/null || fail "qxtool card issue"
"$tool" container create example-keys >/dev/null || fail "qxtool container create"

"$work/cmake-first/connect" | grep -q "^version 8601, type I" || fail "connect (find_package build)"
LD_LIBRARY_PATH="$work/first/$libdir" "$work/pc-first/list_containers" | grep -q "active  example-keys" \
  || fail "list_containers (pkg-config build)"
echo "a message to sign" >"$work/message"
signature=$(SIGN_EXAMPLE_PIN=1234 "$work/cmake-first/sign" example-keys "$work/message") || fail "sign"
[[ $signature =~ ^[0-9a-f]{256}$ ]] || fail "sign printed '$signature'"

# The same tree somewhere else: both ways again, and the static library through CMake.
mv "$work/first" "$work/moved"
headers "$work/moved"
with_cmake "$work/moved" cmake-moved OFF
with_cmake "$work/moved" cmake-static ON
with_pkg_config "$work/moved" pc-moved
"$work/cmake-moved/connect" >/dev/null || fail "connect after the move (find_package build)"
"$work/cmake-static/list_containers" | grep -q "example-keys" || fail "list_containers (static library)"
LD_LIBRARY_PATH="$work/moved/$libdir" "$work/pc-moved/connect" >/dev/null || fail "connect after the move (pkg-config build)"
echo "install_test: installed tree builds and runs the examples as C++11, before and after a move"
