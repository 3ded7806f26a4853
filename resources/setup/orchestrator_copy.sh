set -e
cp -- @SOURCE@ "$HOME/.tolvanger/orchestrator/orchestrator.py"
echo 'orchestrator.py written'
