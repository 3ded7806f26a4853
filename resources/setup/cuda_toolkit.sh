set -e
export DEBIAN_FRONTEND=noninteractive

CUDA_REPOSITORY=@CUDA_REPOSITORY@
KEYRING_URL="$CUDA_REPOSITORY/compute/cuda/repos/wsl-ubuntu/x86_64/cuda-keyring_1.1-1_all.deb"

@APT_PROGRESS@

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
APT_EXIT=0
apt_with_progress "installing CUDA toolkit" install -y cuda-toolkit || APT_EXIT=$?
if [ "$APT_EXIT" -ne 0 ]; then
  echo "ERROR: CUDA toolkit install failed" >&2
  exit 1
fi

echo "CUDA toolkit installed successfully"
