# shellcheck shell=bash
# Shared part of the stand-ins for Windows tools that print plain text
# (where, python, nvidia-smi). Sourced, never run.

# tool_answer CODE STDOUT STDERR: prints the built-in answer (CRLF line ends,
# as Windows programs write them) and exits with CODE.
tool_answer() {
  [ -n "$2" ] && printf '%s\r\n' "$2"
  [ -n "$3" ] && printf '%s\r\n' "$3" >&2
  exit "$1"
}

# tool_test_mode NAME ARGS...: in test mode, appends {"program","argv"} to
# DIR/calls.jsonl (the log wsl.exe writes too, so one file holds the order
# of every call) and answers from DIR/output/NAME (printed as written) and
# DIR/exit/NAME when either exists. Returns when there is no such answer.
tool_test_mode() {
  local root=${TOLVANGER_WSL_ROOT:-} name=$1 code=0
  shift
  # A Windows program is no program of the Linux side: inside a
  # distribution this name is not found.
  if [ -n "${WSL_DISTRO_NAME:-}" ]; then
    printf '%s\n' "$name: command not found" >&2
    exit 127
  fi
  [ -n "$root" ] || return 0
  /usr/bin/python3 -c 'import json,sys; print(json.dumps({"program": sys.argv[1], "argv": sys.argv[2:]}))' \
    "$name" "$@" >>"$root/calls.jsonl"
  [ -f "$root/output/$name" ] || [ -f "$root/exit/$name" ] || return 0
  [ -f "$root/output/$name" ] && cat -- "$root/output/$name"
  [ -f "$root/exit/$name" ] && read -r code <"$root/exit/$name"
  exit "${code:-0}"
}
