# Installs the two ComfyUI extensions the video graph needs into ComfyUI's
# own environment. No "set -e": a dependency that fails to install is
# reported and the script goes on. A clone that fails ends the script with
# git's status, so a missing extension is never reported as installed.
COMFY_DIR="$HOME/.tolvanger/ComfyUI"
VIDEO_HELPER_SUITE_REPOSITORY=@VIDEO_HELPER_SUITE_REPOSITORY@
VIDEO_HELPER_SUITE_REF=@VIDEO_HELPER_SUITE_REF@
FRAME_INTERPOLATION_REPOSITORY=@FRAME_INTERPOLATION_REPOSITORY@
FRAME_INTERPOLATION_REF=@FRAME_INTERPOLATION_REF@

@CLONE_SOURCE@

if [ ! -f "$COMFY_DIR/venv/bin/activate" ]; then
  echo "ERROR: ComfyUI venv not found at $COMFY_DIR"
  exit 1
fi
# shellcheck source=/dev/null
source "$COMFY_DIR/venv/bin/activate"

VHS_DIR="$COMFY_DIR/custom_nodes/ComfyUI-VideoHelperSuite"
if [ ! -d "$VHS_DIR" ]; then
  echo "Cloning Video Helper Suite..."
  clone_source "$VIDEO_HELPER_SUITE_REPOSITORY" "$VIDEO_HELPER_SUITE_REF" "$VHS_DIR" 2>&1 || exit
fi
if [ -f "$VHS_DIR/requirements.txt" ]; then
  echo "Installing VHS dependencies..."
  pip install -r "$VHS_DIR/requirements.txt" 2>&1 || echo "WARNING: some VHS deps failed"
fi

FI_DIR="$COMFY_DIR/custom_nodes/ComfyUI-Frame-Interpolation"
if [ ! -d "$FI_DIR" ]; then
  echo "Cloning Frame Interpolation node..."
  clone_source "$FRAME_INTERPOLATION_REPOSITORY" "$FRAME_INTERPOLATION_REF" "$FI_DIR" 2>&1 || exit
fi
if [ -f "$FI_DIR/requirements.txt" ]; then
  echo "Installing Frame Interpolation dependencies..."
  pip install -r "$FI_DIR/requirements.txt" 2>&1 || echo "WARNING: some RIFE deps failed"
fi

if [ -d "$VHS_DIR" ] && [ -d "$FI_DIR" ]; then
  touch "$FI_DIR/.installed"
fi

deactivate 2>/dev/null
echo "DONE"
