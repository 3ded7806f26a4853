#!/usr/bin/env bash
# Fails when clang-tidy reports anything (the checks of .clang-tidy) in the
# product sources of the compile database in BUILD_DIR, or in the product
# headers they include; the tests and the benchmarks are not checked.
# SOURCE_DIR is the tree the database's files lie in (this repository by
# default). Exits 77 (skipped) without clang-tidy 16.
set -uo pipefail
build=${1:?usage: tidy_check.sh BUILD_DIR [SOURCE_DIR]}
src=$(cd "${2:-$(dirname "$0")/..}" && pwd)
tidy=${CLANG_TIDY:-clang-tidy-16}
runner=${RUN_CLANG_TIDY:-run-clang-tidy-16}
if ! command -v "$tidy" >/dev/null || ! command -v "$runner" >/dev/null; then
  echo "$tidy or $runner is not installed: not checked"
  exit 77
fi
if [[ ! -f $build/compile_commands.json ]]; then
  echo "no compile database in $build" >&2
  exit 1
fi
# run-clang-tidy takes the files as patterns over the database's paths.
root=$(printf '%s' "$src" | sed 's/[][\.*^$+?(){}|]/\\&/g')
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# This run-clang-tidy passes no -warnings-as-errors, so the findings are read
# from its output. C++23 as g++ reads it: clang 16 says C++2b and lacks the concepts level
# that <expected> asks for.
"$runner" -clang-tidy-binary "$(command -v "$tidy")" -p "$build" -j "$(nproc)" -quiet \
  -extra-arg=-std=c++2b -extra-arg=-D__cpp_concepts=202002L -extra-arg=-Wno-macro-redefined \
  "^$root/(core|desktop|platform|tools|base)/" >"$log" 2>&1
rc=$?
found=$(grep -E "^$root/[^:]+:[0-9]+:[0-9]+: (warning|error):" "$log" | sort -u)
if ((rc != 0)) || [[ -n $found ]]; then
  if [[ -n $found ]]; then printf '%s\n' "$found" >&2; else cat "$log" >&2; fi
  echo "clang-tidy found the above in the sources (run-clang-tidy exit $rc)" >&2
  exit 1
fi
echo "clang-tidy: nothing found"
