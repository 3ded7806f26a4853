#!/usr/bin/env bash
# Starts the real executable on the virtual display (run under xvfb-run) with
# temporary folders, and checks that the window "Tolvanger" appears and loads
# the page, its script and its style sheet through the application's scheme,
# and that the interface opens on the setup wizard (only the wizard asks
# whether a setup is in progress). The stand-in wsl.exe runs in test mode over
# an empty machine, so nothing reaches this host. Keeps a screenshot of the
# screen as a test artefact.
set -euo pipefail
exe=$1 artifacts=$2
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$artifacts"

mkdir -p "$work/machine"
HOME=$work XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache \
  TOLVANGER_WSL_ROOT=$work/machine TOLVANGER_LOG=tolvanger::webview=debug,tolvanger::dispatch=debug NO_COLOR=1 \
  "$exe" >"$work/log" 2>&1 &
pid=$!

loaded() {
  grep -q 'asset request / -> /index.html' "$work/log" &&
    grep -Eq 'asset request /assets/index-[A-Za-z0-9_-]+\.js -> ' "$work/log" &&
    grep -Eq 'asset request /assets/index-[A-Za-z0-9_-]+\.css -> ' "$work/log"
}
for _ in $(seq 1 300); do
  loaded && break
  kill -0 "$pid" 2>/dev/null || { echo "tolvanger ended early:"; cat "$work/log"; exit 1; }
  sleep 0.1
done
loaded || { echo "the page and its files were not requested:"; cat "$work/log"; exit 1; }

title=$(xprop -name Tolvanger WM_NAME 2>/dev/null || true)
[ "$title" = 'WM_NAME(STRING) = "Tolvanger"' ] || [ "$title" = 'WM_NAME(UTF8_STRING) = "Tolvanger"' ] ||
  { echo "no window named Tolvanger: $title"; exit 1; }

for _ in $(seq 1 300); do
  grep -q 'invoke has_setup_in_progress' "$work/log" && break
  sleep 0.1
done
grep -q 'invoke has_setup_in_progress' "$work/log" || { echo "the setup wizard did not start:"; cat "$work/log"; exit 1; }

# Past the wizard's 2 s loading decision, keep a picture of the screen.
sleep 3
if command -v import >/dev/null; then import -window root "$artifacts/tolvanger.png"; fi
kill -0 "$pid" || { echo "tolvanger ended:"; cat "$work/log"; exit 1; }
echo "window shown, page loaded"
