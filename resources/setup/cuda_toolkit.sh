set -e
export DEBIAN_FRONTEND=noninteractive

CUDA_REPOSITORY=@CUDA_REPOSITORY@
KEYRING_URL="$CUDA_REPOSITORY/compute/cuda/repos/wsl-ubuntu/x86_64/cuda-keyring_1.1-1_all.deb"

if dpkg -l cuda-toolkit 2>/dev/null | grep -q ^ii; then
  echo "CUDA toolkit already installed"
  exit 0
fi

# The keyring package is installed as root, so it goes to a fresh file that
# no other user can have prepared or can swap before dpkg reads it.
echo "Downloading CUDA keyring..."
KEYRING_DEB=$(mktemp --suffix=.deb)
trap 'rm -f -- "$KEYRING_DEB"' EXIT
wget -q -O "$KEYRING_DEB" -- "$KEYRING_URL"
dpkg -i "$KEYRING_DEB"
rm -- "$KEYRING_DEB"

echo "Updating package lists..."
apt-get update -qq 2>&1

echo "Installing CUDA toolkit (this is a large download, please wait)..."
apt-get install -y cuda-toolkit 2>&1 &
APT_PID=$!
ELAPSED=0
while kill -0 "$APT_PID" 2>/dev/null; do
  sleep 30
  ELAPSED=$((ELAPSED + 30))
  # Checked again after the pause: an install that ended meanwhile gets no line.
  kill -0 "$APT_PID" 2>/dev/null || break
  MINS=$((ELAPSED / 60))
  echo "Still installing CUDA toolkit... (${MINS}m elapsed)"
done
APT_EXIT=0
wait "$APT_PID" || APT_EXIT=$?
if [ "$APT_EXIT" -ne 0 ]; then
  echo "ERROR: CUDA toolkit install failed" >&2
  exit 1
fi

echo "CUDA toolkit installed successfully"
