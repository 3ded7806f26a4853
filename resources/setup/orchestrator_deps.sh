set -e
ORCH="$HOME/.tolvanger/orchestrator"
echo "Upgrading pip..."
"$ORCH/venv/bin/pip" install --upgrade pip -q 2>&1
echo "Installing fastapi, uvicorn, psutil..."
"$ORCH/venv/bin/pip" install fastapi uvicorn psutil 2>&1
echo "Verifying imports..."
"$ORCH/venv/bin/python3" -c "import fastapi; import uvicorn; import psutil; print('All dependencies OK')"
echo "Orchestrator environment ready!"
