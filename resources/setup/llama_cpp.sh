set -e
LLAMA_DIR="${HOME:?}/.tolvanger/llama.cpp"
LLAMA_CPP_REPOSITORY=@LLAMA_CPP_REPOSITORY@
LLAMA_CPP_REF=@LLAMA_CPP_REF@

@CLONE_SOURCE@

CUDA_PATH=""
for candidate in /usr/local/cuda-* /usr/local/cuda; do
  if [ -d "$candidate/bin" ] && [ -f "$candidate/bin/nvcc" ]; then
    CUDA_PATH="$candidate"
    break
  fi
done
if [ -z "$CUDA_PATH" ]; then
  echo "ERROR: CUDA toolkit not found in /usr/local/cuda-*"
  exit 1
fi
export CUDA_HOME="$CUDA_PATH"
export PATH="$CUDA_PATH/bin:$PATH"
# No empty entry when the variable was unset: that would mean the current folder.
export LD_LIBRARY_PATH="$CUDA_PATH/lib64${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
echo "Using CUDA at $CUDA_PATH"

if [ ! -f "$LLAMA_DIR/CMakeLists.txt" ]; then
  if [ -d "$LLAMA_DIR" ]; then
    echo "llama.cpp clone incomplete, re-cloning..."
    rm -rf -- "${LLAMA_DIR:?}"
  fi
  echo "Cloning llama.cpp..."
  clone_source "$LLAMA_CPP_REPOSITORY" "$LLAMA_CPP_REF" "$LLAMA_DIR"
fi
if [ ! -f "$LLAMA_DIR/CMakeLists.txt" ]; then
  echo "ERROR: llama.cpp clone failed — CMakeLists.txt not found" >&2
  exit 1
fi
echo "llama.cpp source verified"

cd "$LLAMA_DIR"
if [ ! -f build/bin/llama-server ] && [ -d build ]; then
  echo "Cleaning previous failed build..."
  rm -rf -- build
fi
echo "Configuring cmake with CUDA..."
cmake -B build -DGGML_CUDA=ON "-DCMAKE_CUDA_COMPILER=$CUDA_PATH/bin/nvcc" 2>&1
echo "Building llama.cpp (this takes a few minutes)..."
cmake --build build --config Release -j "$(nproc)" 2>&1
echo "Build complete!"
