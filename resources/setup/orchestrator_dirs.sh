set -e
mkdir -p "$HOME/.tolvanger/orchestrator" "$HOME/.tolvanger/logs"
echo 'Directories created'
