#!/usr/bin/env bash
# Builds the optimised relay and runs it in the foreground on loopback (scripts/run-relay.sh):
# the first run creates its data folder, local CA and policy key; it prints its address, the CA
# path and the policy public key. Extra arguments go to `quillbay-relay serve`.
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target quillbay-relay
exec bash scripts/run-relay.sh "$@"
