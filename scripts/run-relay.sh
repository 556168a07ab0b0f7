#!/usr/bin/env bash
# Runs the release build of quillbay-relay in the foreground on loopback. On the first run it
# initialises a data folder under the user's data directory; later runs reuse it (and renew the
# server certificate when it nears its end). Extra arguments go to `serve`, e.g.
#   scripts/run-relay.sh --listen 127.0.0.1:9443
# Access codes are set in the settings file ("accessCodes" in relay.json, mode 0600), never on the
# command line, where every local user could read them. SIGINT or SIGTERM stops it gracefully.
set -euo pipefail
cd "$(dirname "$0")/.."

relay=build/release/src/relay/quillbay-relay
if [ ! -x "$relay" ]; then
  echo "run-relay.sh: $relay is not built; run: cmake --preset release && cmake --build --preset release" >&2
  exit 1
fi

data="${XDG_DATA_HOME:-$HOME/.local/share}/quillbay-relay"
"$relay" init --data "$data" >/dev/null
echo "relay data folder: $data"
echo "settings: $data/relay.json (access codes, ICE servers, policy, write quota)"
exec "$relay" serve --data "$data" "$@"
