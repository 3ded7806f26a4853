#!/usr/bin/env bash
# Prints the factor by which the suite's tests stretch every wait: 1 on a
# quiet machine with four cores or more; more with fewer cores (those this
# process may run on: `taskset -c 0,1` counts as two) or with more runnable
# work than cores (the load of the last minute, as `ctest -j` with browser
# and Wine tests makes it). TOLVANGER_TEST_WAIT_SCALE, when set, is taken
# as it is.
set -euo pipefail
if [[ -n ${TOLVANGER_TEST_WAIT_SCALE:-} ]]; then
  echo "$TOLVANGER_TEST_WAIT_SCALE"
  exit 0
fi
cores=$(nproc)
read -r load _ </proc/loadavg
awk -v cores="$cores" -v load="$load" 'BEGIN {
  f = 4 / cores
  if (load / cores > f) f = load / cores
  if (f < 1) f = 1
  if (f > 4) f = 4
  printf "%d\n", (f == int(f)) ? f : int(f) + 1
}'
