# Runs apt-get with the given arguments in the background so that the
# window's log gets "Still WHAT... (Nm elapsed)" every 30 seconds while it
# works; returns apt-get's exit status.
apt_with_progress() {
  local what=$1 pid elapsed=0 status=0
  shift
  apt-get "$@" 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    sleep 30
    elapsed=$((elapsed + 30))
    # Checked again after the pause: an install that ended meanwhile gets no line.
    kill -0 "$pid" 2>/dev/null || break
    echo "Still $what... ($((elapsed / 60))m elapsed)"
  done
  wait "$pid" || status=$?
  return "$status"
}
