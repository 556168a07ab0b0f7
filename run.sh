#!/usr/bin/env bash
# Builds the optimised configuration and runs the main program.
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
if [ -x build/release/src/relay/quillbay-relay ]; then
  exec bash scripts/run-relay.sh "$@"
fi
echo "run.sh: nothing runnable is built yet (the relay service is still to come); the libraries and tests are built." >&2
exit 1
