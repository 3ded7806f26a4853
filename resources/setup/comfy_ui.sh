set -e
COMFY_DIR="${HOME:?}/.tolvanger/ComfyUI"
COMFYUI_REPOSITORY=@COMFYUI_REPOSITORY@
COMFYUI_REF=@COMFYUI_REF@
VIDEO_HELPER_SUITE_REPOSITORY=@VIDEO_HELPER_SUITE_REPOSITORY@
VIDEO_HELPER_SUITE_REF=@VIDEO_HELPER_SUITE_REF@
FRAME_INTERPOLATION_REPOSITORY=@FRAME_INTERPOLATION_REPOSITORY@
FRAME_INTERPOLATION_REF=@FRAME_INTERPOLATION_REF@
PYTORCH_INDEX=@PYTORCH_INDEX@

@CLONE_SOURCE@

if [ ! -d "$COMFY_DIR" ]; then
  echo "Cloning ComfyUI..."
  clone_source "$COMFYUI_REPOSITORY" "$COMFYUI_REF" "$COMFY_DIR"
fi
cd "$COMFY_DIR"
if [ ! -d venv ]; then
  echo "Creating Python virtual environment..."
  python3 -m venv venv
fi
# shellcheck source=/dev/null
source venv/bin/activate
pip install --upgrade pip 2>&1

echo "Detecting GPU compute capability..."
GPU_CC=""
if CC_OUTPUT=$(nvidia-smi --query-gpu=compute_cap --format=csv,noheader,nounits 2>/dev/null); then
  GPU_CC=$(printf '%s\n' "$CC_OUTPUT" | head -n 1 | tr -d '[:space:]')
fi
echo "GPU Compute Capability: $GPU_CC"

# The capability is a driver tool's text: only a plain "N.N" reaches shell
# arithmetic; anything else (an error message, "[N/A]") counts as unknown.
TORCH_INDEX="$PYTORCH_INDEX/whl/cu124"
if [[ $GPU_CC =~ ^[0-9]{1,3}\.[0-9]{1,3}$ ]]; then
  CC_MAJOR=${GPU_CC%%.*}
  CC_MINOR=${GPU_CC#*.}
  CC_NUM=$((10#$CC_MAJOR * 10 + 10#$CC_MINOR))
  if [ "$CC_NUM" -ge 120 ]; then
    echo "Blackwell GPU detected (sm_${CC_MAJOR}${CC_MINOR}) — using PyTorch cu128"
    TORCH_INDEX="$PYTORCH_INDEX/whl/cu128"
  elif [ "$CC_NUM" -ge 100 ]; then
    echo "Hopper+ GPU detected — using PyTorch cu124"
  else
    echo "GPU sm_${CC_MAJOR}${CC_MINOR} — using PyTorch cu124"
  fi
else
  echo "Could not detect GPU compute capability, defaulting to cu124"
fi

echo "Installing PyTorch with CUDA support (large download, ~2.5 GB)..."
pip install torch torchvision torchaudio --index-url "$TORCH_INDEX" 2>&1

echo "Installing ComfyUI requirements..."
pip install -r requirements.txt 2>&1

# Custom nodes for video (non-fatal — generate_video self-heals if these fail)
set +e
echo "Installing Video Helper Suite custom node..."
VHS_DIR="custom_nodes/ComfyUI-VideoHelperSuite"
if [ ! -d "$VHS_DIR" ]; then
  clone_source "$VIDEO_HELPER_SUITE_REPOSITORY" "$VIDEO_HELPER_SUITE_REF" "$VHS_DIR"
fi
if [ -f "$VHS_DIR/requirements.txt" ]; then
  pip install -r "$VHS_DIR/requirements.txt" 2>&1
fi

echo "Installing Frame Interpolation custom node (RIFE)..."
FI_DIR="custom_nodes/ComfyUI-Frame-Interpolation"
if [ ! -d "$FI_DIR" ]; then
  clone_source "$FRAME_INTERPOLATION_REPOSITORY" "$FRAME_INTERPOLATION_REF" "$FI_DIR"
fi
if [ -f "$FI_DIR/requirements.txt" ]; then
  if pip install -r "$FI_DIR/requirements.txt" 2>&1; then
    touch "$FI_DIR/.installed"
    echo "RIFE custom node installed successfully"
  else
    echo "WARNING: RIFE dependencies failed — will retry on first video generation"
  fi
fi
set -e

deactivate
echo "ComfyUI installation complete!"
