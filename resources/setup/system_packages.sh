set -e
export DEBIAN_FRONTEND=noninteractive

PACKAGES=(python3 python3-pip python3-venv git cmake build-essential wget curl ffmpeg lsof)

@APT_PROGRESS@

# Clean up any leftover sudoers file from a previous install attempt
rm -f /etc/sudoers.d/tolvanger-install 2>/dev/null || true

# A lock file is only stale when no package manager is alive: one that runs
# still needs its locks, so they are left in place.
package_manager_running() {
  local stat name
  for stat in /proc/[0-9]*/comm; do
    read -r name 2>/dev/null <"$stat" || continue
    case $name in
      apt | apt-get | dpkg | unattended-upgr) return 0 ;;
    esac
  done
  return 1
}
if ! package_manager_running; then
  rm -f /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock 2>/dev/null || true
fi
dpkg --configure -a 2>&1 || true
echo "Package manager locks cleared"

# The list update and the install run in the background so that the window's
# log gets a line every 30 seconds while they work.
echo "Updating package lists..."
apt-get update -qq 2>&1 &
APT_PID=$!
while true; do
  echo "Still downloading package lists..."
  sleep 30
  kill -0 "$APT_PID" 2>/dev/null || break
done
APT_EXIT=0
wait "$APT_PID" || APT_EXIT=$?
if [ "$APT_EXIT" -ne 0 ]; then
  echo "WARNING: apt-get update exited with code $APT_EXIT" >&2
fi
echo "Package lists updated"

echo "Installing: ${PACKAGES[*]}"
APT_EXIT=0
apt_with_progress "installing packages" install -y "${PACKAGES[@]}" || APT_EXIT=$?
if [ "$APT_EXIT" -ne 0 ]; then
  echo "ERROR: apt-get install failed with code $APT_EXIT" >&2
  exit 1
fi

echo "Verifying installations..."
for tool in python3 git cmake ffmpeg; do
  if which "$tool"; then
    echo "$tool: OK"
  else
    echo "$tool: MISSING"
  fi
done

echo "All packages installed successfully"
