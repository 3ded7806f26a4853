set -e
mkdir -p "$HOME/.tolvanger"
cat >"$HOME/.tolvanger/config.sh" <<'CONFIG'
# Tolvanger WSL2 Configuration
export TOLVANGER_HOME="$HOME/.tolvanger"
export LLAMA_SERVER="$TOLVANGER_HOME/llama.cpp/build/bin/llama-server"
export COMFYUI_DIR="$TOLVANGER_HOME/ComfyUI"
export ORCH_VENV="$TOLVANGER_HOME/orchestrator/venv"
CONFIG
echo "Shell configuration saved"

MODELS_DIR=@MODELS_DIR@
# The same folder written as a YAML scalar, so that ComfyUI reads the path
# itself whatever characters it holds.
MODELS_DIR_YAML=@MODELS_DIR_YAML@
if [ -d "$MODELS_DIR" ]; then
  echo "Models directory found: $MODELS_DIR"
else
  echo "Models directory does not exist yet: $MODELS_DIR"
  echo "Creating directory structure..."
  mkdir -p -- "$MODELS_DIR"
fi

if [ -d "$HOME/.tolvanger/ComfyUI" ]; then
  {
    echo "tolvanger:"
    printf '    base_path: %s\n' "$MODELS_DIR_YAML"
    cat <<'PATHS'
    checkpoints: image/
    diffusion_models: |
        video/
        video/split_files/diffusion_models/
        image/
    loras: loras/
    vae: vae/
    clip: clip/
PATHS
  } >"$HOME/.tolvanger/ComfyUI/extra_model_paths.yaml"
  echo "ComfyUI model paths configured to use: $MODELS_DIR"
else
  echo "ComfyUI not yet installed — model paths will be configured later"
fi
echo "WSL configuration complete"
