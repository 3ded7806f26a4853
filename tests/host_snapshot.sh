#!/usr/bin/env bash
# Records, or compares against a record, a listing of the host's /etc, /home
# and /root (path, type, size, mode, modification time), so the suite can
# show that no command of a test, root scripts included, reached the machine.
# Caches that other programs on the machine keep writing are left out.
set -euo pipefail
mode=$1 file=$2
listing() {
  find /etc /home /root -xdev \
    \( -path /root/.cache -o -path /root/.npm -o -path /root/.local/state -o -path /root/.pyenv \
       -o -path /root/.bash_history -o -path /root/.python_history -o -path /root/.lesshst \
       -o -path /root/.viminfo -o -path /root/.wget-hsts \) -prune -o \
    -printf '%p %y %s %m %T@\n' 2>/dev/null | LC_ALL=C sort
}
case $mode in
  record) listing >"$file" ;;
  compare)
    if ! diff <(cat "$file") <(listing); then
      echo "the host's /etc, /home or /root changed while the tests ran" >&2
      exit 1
    fi
    ;;
  *) echo "usage: host_snapshot.sh record|compare FILE" >&2; exit 2 ;;
esac
