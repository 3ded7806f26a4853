#!/usr/bin/env bash
# Fails when a source file under one of the given folders makes a
# std::filesystem::path from text, or text from a path, without the
# platform's conversion (platform::path_from_utf8 and path_to_utf8). On
# Windows a path made from char text reads each byte as a character (MinGW's
# library), so "ö" names "Ã¶": a file that is not there. The forms below are
# the ones that slip in: a path built from a variable or a string made on the
# spot, a folder joined with an entry's name, and path::string(). Literals
# and named ASCII constants ("llm", kRegistryFileName) read the same either way.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# Build-time generators: they run on the build machine alone and are built
# without the platform layer.
allowed=(tools/embed_assets/ tools/embed_resources/ tools/make_ico/)
patterns=(
  # fs::path(text), fs::path{text}, fs::path name{text}
  '\b(fs|filesystem)::path\s*[({]\s*(?![)}\s]|"|L")'
  '\b(fs|filesystem)::path\s+\w+\s*\{\s*(?!\}|")'
  # a folder joined with, or a path extended by, a string made on the spot
  '(/|/=|\+=)\s*std::string(_view)?\s*[({]'
  # a folder joined with a listed entry's name
  '(/|/=)\s*\w+(\.|->)name\b'
  # a path as text
  '(\.|->)(generic_)?(u8)?string\(\)'
  '\bu8path\s*\('
)
# One expression: grep takes a single one with -P.
joined=$(IFS='|'; echo "${patterns[*]}")
status=0
for dir in "$@"; do
  while IFS= read -r hit; do
    rel=${hit#"$root"/}
    skip=0
    for a in "${allowed[@]}"; do [[ $rel == "$a"* ]] && skip=1; done
    ((skip)) && continue
    [[ $status == 0 ]] && echo "a path made from text, or text from a path, without platform::path_from_utf8 / path_to_utf8:" >&2
    echo "$rel" >&2
    status=1
  done < <(grep -rnP --include='*.cpp' --include='*.hpp' --include='*.h' "$joined" "$dir" || true)
done
exit $status
