# Shared part of the Linux-side test doubles. Each double lives in a test
# distribution's bin/ (first on PATH) and keeps its state beside it in
# ../scenario: "settings" (shell assignments a test writes to pick a
# scenario), "installed" (the package database, one name per line) and
# "calls.log" (one line per call: the program's name and its arguments).
# shellcheck shell=bash
SHIM_NAME=${0##*/}
SHIM_BIN=$(cd "${BASH_SOURCE[1]%/*}" && pwd)
SCENARIO=$(cd "$SHIM_BIN/.." && pwd)/scenario
mkdir -p "$SCENARIO"

# Defaults; the settings file overrides them.
APT_UPDATE_EXIT=0 APT_UPDATE_POLLS=0
APT_INSTALL_EXIT=0 APT_INSTALL_POLLS=0
APT_NOT_INSTALLED=""   # packages an install "succeeds" without
CUDA_NVCC=yes          # the cuda-toolkit package brings /usr/local/cuda-12.8/bin/nvcc
DPKG_CONFIGURE_EXIT=0 WGET_EXIT=0
NVIDIA_SMI_EXIT=0 NVIDIA_SMI_FAILURES=0 NVIDIA_SMI_CC="8.9" NVIDIA_SMI_CC_EXIT=0
GIT_FAIL="" GIT_INCOMPLETE="" GIT_COMMITS=""
CMAKE_EXIT=0 CMAKE_SERVER=exec   # exec | plain (not executable) | none
VENV=ok PIP_FAIL="" TORCH_CUDA=yes IMPORTS=ok
# shellcheck source=/dev/null
[ -f "$SCENARIO/settings" ] && . "$SCENARIO/settings"

shim_log() {
  local IFS=' '
  printf '%s %s\n' "$SHIM_NAME" "$*" >>"$SCENARIO/calls.log"
}

# For a double that runs in the background of a script polling it with
# "kill -0 PID; sleep 30": stays alive through N of the script's pauses (the
# `sleep` double counts them) and returns during the one after. The `sleep`
# double waits for each pause's outcome, so the script's next "kill -0" sees
# a settled state and no real time passes.
shim_survive_polls() {
  local want=$1 seen=0 t
  : >"$SCENARIO/poll.$$"
  ((want > 0)) || return 0
  while :; do
    t=0
    [ -f "$SCENARIO/ticks.$$" ] && read -r t <"$SCENARIO/ticks.$$"
    if ((t > seen)); then
      seen=$t
      ((seen > want)) && return 0
      echo "$seen" >"$SCENARIO/acked.$$"
    else
      /bin/sleep 0.005
    fi
  done
}
