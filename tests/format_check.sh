#!/usr/bin/env bash
# Fails when a source differs from the layout its formatter gives it, and
# names the files with the command that puts them right: the C++ sources
# (.clang-format), the interface's sources (prettier, ui/.prettierrc.json)
# and the setup scripts carried in the executable (shfmt). The orchestrator's
# launch template is left as it is: its text is handed to the service word for
# word.
set -euo pipefail
cd "$(dirname "$0")/.."
format=${CLANG_FORMAT:-clang-format-16}
prettier=ui/node_modules/.bin/prettier
shfmt_options=(-i 2 -ci)
status=0

# Names the files in "$@" under the heading $1 (the command that mends them).
report() {
  local fix=$1
  shift
  (($#)) || return 0
  echo "not in their layout (run $fix on them):" >&2
  printf '  %s\n' "$@" >&2
  status=1
}

mapfile -t files < <(find base core desktop platform tools tests bench \
  \( -name node_modules -o -name fixtures \) -prune -o \
  \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print | sort)
bad=()
for f in "${files[@]}"; do
  "$format" --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
report "$format -i" "${bad[@]}"

ui_paths=(src contract vite.config.ts eslint.config.js)
if [[ ! -x $prettier ]]; then
  echo "$prettier is missing (scripts/setup installs it): the interface's layout is not checked" >&2
  status=1
else
  mapfile -t bad < <(cd ui && node_modules/.bin/prettier --list-different "${ui_paths[@]}" | sed 's|^|ui/|')
  report "(cd ui && npx prettier --write ${ui_paths[*]})" "${bad[@]}"
fi

if ! command -v shfmt >/dev/null; then
  echo "shfmt is missing (scripts/setup installs it): the scripts' layout is not checked" >&2
  status=1
else
  mapfile -t bad < <(shfmt "${shfmt_options[@]}" -l resources/*.sh resources/setup/*.sh)
  report "shfmt ${shfmt_options[*]} -w" "${bad[@]}"
fi
exit $status
