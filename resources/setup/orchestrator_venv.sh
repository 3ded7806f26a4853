set -e
ORCH="$HOME/.tolvanger/orchestrator"
echo "Creating venv at $ORCH/venv..."
python3 -m venv "$ORCH/venv"
if [ ! -f "$ORCH/venv/bin/python3" ]; then
  echo "ERROR: venv creation failed — $ORCH/venv/bin/python3 not found" >&2
  exit 1
fi
echo "Virtual environment created successfully"
