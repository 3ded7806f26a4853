#!/usr/bin/env bash
# Shows that a source check of the suite can fail: it runs the check over a
# small temporary tree, once clean (the check must pass) and once with a
# planted finding (the check must fail and name the planted file).
#   check_plants.sh system-headers
#   check_plants.sh tidy            (exits 77, skipped, without clang-tidy 16)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

# Runs the check (the rest of the arguments) and compares its outcome with
# the expected one: "pass", or "fail" naming the file $2.
expect() {
  local want=$1 named=$2
  shift 2
  local out rc
  out=$("$@" 2>&1)
  rc=$?
  ((rc == 77)) && {
    echo "$out"
    exit 77
  }
  if [[ $want == pass ]] && ((rc != 0)); then
    printf 'the check failed on a clean tree (exit %s):\n%s\n' "$rc" "$out" >&2
    exit 1
  fi
  if [[ $want == fail ]] && { ((rc == 0)) || [[ $out != *"$named"* ]]; }; then
    printf 'the check did not catch %s (exit %s):\n%s\n' "$named" "$rc" "$out" >&2
    exit 1
  fi
}

system_headers() {
  mkdir -p "$tree/core/util" "$tree/base" "$tree/desktop/commands" "$tree/desktop/win32"
  printf '#include <string>\n#include <fmt/format.h>\n#include "platform/process.hpp"\n' >"$tree/core/util/ok.cpp"
  printf '#include <expected>\n#include <nlohmann/json.hpp>\n' >"$tree/base/ok.hpp"
  # The window host is built for one system: it may include its headers.
  printf '#include <windows.h>\n' >"$tree/desktop/win32/host.cpp"
  local check=("$here/no_system_headers.sh" "$tree/core" "$tree/base" "$tree/desktop")
  expect pass - "${check[@]}"
  local plant
  for plant in 'core/util/plant.hpp:#include <windows.h>' 'core/plant.cpp:#include <poll.h>' \
    'base/plant.hpp:  #  include <signal.h>' 'desktop/commands/plant.cpp:#include <csignal>' \
    'core/util/plant.cpp:#include "platform/linux/fd.hpp"' 'desktop/commands/plant.hpp:#include <gtk/gtk.h>'; do
    local file=${plant%%:*}
    printf '#include <string>\n%s\n' "${plant#*:}" >"$tree/$file"
    expect fail "$file" "${check[@]}"
    rm "$tree/$file"
  done
}

tidy() {
  mkdir -p "$tree/core" "$tree/base" "$tree/build"
  cp "$here/../.clang-tidy" "$tree/"
  printf '#pragma once\ninline int* none() { return nullptr; }\n' >"$tree/base/plant.hpp"
  printf '#include "base/plant.hpp"\nint* first() { return none(); }\n' >"$tree/core/use.cpp"
  printf '[{"directory":"%s","file":"%s","command":"c++ -std=c++20 -I%s -c %s"}]\n' \
    "$tree" "$tree/core/use.cpp" "$tree" "$tree/core/use.cpp" >"$tree/build/compile_commands.json"
  local check=("$here/tidy_check.sh" "$tree/build" "$tree")
  expect pass - "${check[@]}"
  # The finding lies in the header alone: the file that includes it is clean.
  printf '#pragma once\ninline int* none() { return 0; }\n' >"$tree/base/plant.hpp"
  expect fail base/plant.hpp "${check[@]}"
}

case ${1:-} in
  system-headers) system_headers ;;
  tidy) tidy ;;
  *)
    echo "usage: check_plants.sh system-headers|tidy" >&2
    exit 2
    ;;
esac
echo "the check passes the clean tree and catches every plant"
