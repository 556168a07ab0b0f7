#!/usr/bin/env bash
# Builds the optimised programs, starts a local quillbay-relay and a TURN server (coturn on loopback,
# port LUMAVINE_TURN_PORT or 3478, credentials issued by the relay) in the background and the
# Lumavine app configured to use them; both stop when the app quits (Ctrl+Q, or `Lumavine --quit`).
#
# The relay's data folder is $XDG_DATA_HOME/quillbay-relay-local (default ~/.local/share/...),
# made on the first run with its own certificate authority, policy key and a random access code
# (in relay.json, mode 0600). The app learns the relay's address, access code and policy key, and
# to trust its certificate authority, from the environment (LUMAVINE_DEFAULT_SERVER,
# LUMAVINE_DEFAULT_ACCESS_CODE, LUMAVINE_POLICY_PUBLIC_KEY, LUMAVINE_EXTRA_CA_FILE); nothing is
# compiled in.
#
#   ./run.sh                  the app with its usual data folder
#   ./run.sh --instance bob   a second app with data and settings of its own, beside the first,
#                             on the relay that is already running (or a new one)
# Environment: LUMAVINE_PRESET (default release) chooses the build.
set -euo pipefail
cd "$(dirname "$0")"

instance=""
if [ "${1:-}" = "--instance" ]; then
    [ -n "${2:-}" ] && [[ "$2" =~ ^[A-Za-z0-9_-]+$ ]] || {
        echo "run.sh: --instance takes a name of letters, digits, _ and -" >&2
        exit 2
    }
    instance=$2
    shift 2
fi

preset=${LUMAVINE_PRESET:-release}
bash scripts/install-deps.sh
[ -d "build/$preset" ] || cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target quillbay-relay Lumavine
relay="build/$preset/src/relay/quillbay-relay"
app="build/$preset/src/host/Lumavine"

data_home=${XDG_DATA_HOME:-$HOME/.local/share}
config_home=${XDG_CONFIG_HOME:-$HOME/.config}
relay_data="$data_home/quillbay-relay-local"
mkdir -p "$relay_data"
chmod 700 "$relay_data"
"$relay" init --data "$relay_data" >/dev/null

# An access code of its own on the first run, and a TURN server (coturn on loopback) with a secret
# of its own shared with the relay; the relay reads relay.json when it starts. The secret goes to
# coturn in a configuration file of mode 0600, never on a command line.
turn_port=${LUMAVINE_TURN_PORT:-3478}
access_code=$(/usr/bin/python3 - "$relay_data" "$turn_port" <<'PY'
import json, os, secrets, sys
folder, port = sys.argv[1], sys.argv[2]
path = os.path.join(folder, "relay.json")
def write_private(target, text):
    tmp = target + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.replace(tmp, target)
with open(path) as f:
    config = json.load(f)
codes = config.get("accessCodes") or []
ice = config.get("ice") or {}
changed = False
if not codes:
    codes = [secrets.token_urlsafe(18)]
    config["accessCodes"] = codes
    changed = True
if not ice.get("turnSecret"):
    ice["turnSecret"] = secrets.token_urlsafe(24)
    changed = True
turn_url = "turn:127.0.0.1:%s?transport=udp" % port
if ice.get("turnUrls") != [turn_url]:
    ice["turnUrls"] = [turn_url]
    changed = True
config["ice"] = ice
if changed:
    write_private(path, json.dumps(config, indent=2) + "\n")
write_private(os.path.join(folder, "turnserver.conf"),
              "listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlistening-port=%s\n"
              "use-auth-secret\nstatic-auth-secret=%s\nrealm=lumavine.local\nno-tls\nno-dtls\n"
              "no-cli\nallow-loopback-peers\nsimple-log\n" % (port, ice["turnSecret"]))
print(codes[0])
PY
)

# coturn beside the relay; without it peers connect directly only.
turn_pid_file="$relay_data/turnserver.pid"
started_turn=""
if [ -f "$turn_pid_file" ] && kill -0 "$(cat "$turn_pid_file")" 2>/dev/null; then
    echo "run.sh: using the TURN server already running (pid $(cat "$turn_pid_file"))"
elif command -v turnserver >/dev/null; then
    turnserver -c "$relay_data/turnserver.conf" --db "$relay_data/turndb" \
        --log-file "$relay_data/turnserver.log" >/dev/null 2>&1 &
    started_turn=$!
    echo "$started_turn" >"$turn_pid_file"
fi

stop_turn() {
    [ -n "$started_turn" ] || return 0
    kill -TERM "$started_turn" 2>/dev/null && wait "$started_turn" 2>/dev/null || true
    rm -f "$turn_pid_file"
}
trap stop_turn EXIT

pid_file="$relay_data/relay.pid"
log="$relay_data/relay.log"
started_relay=""
if [ -f "$pid_file" ] && kill -0 "$(cat "$pid_file")" 2>/dev/null; then
    echo "run.sh: using the relay already running (pid $(cat "$pid_file"))"
else
    "$relay" serve --data "$relay_data" >"$log" 2>&1 &
    started_relay=$!
    echo "$started_relay" >"$pid_file"
    stop_relay() {
        kill -TERM "$started_relay" 2>/dev/null && wait "$started_relay" 2>/dev/null || true
        rm -f "$pid_file"
    }
    trap 'stop_relay; stop_turn' EXIT
    for _ in $(seq 1 100); do
        grep -q "listening on" "$log" 2>/dev/null && break
        kill -0 "$started_relay" 2>/dev/null || { cat "$log" >&2; exit 1; }
        sleep 0.1
    done
fi
origin=$(sed -n 's/^quillbay-relay listening on //p' "$log" | tail -n 1)
[ -n "$origin" ] || { echo "run.sh: the relay did not start; see $log" >&2; exit 1; }
echo "run.sh: relay $origin (data $relay_data, log $log)"

if [ -n "$instance" ]; then
    export XDG_DATA_HOME="$data_home/lumavine-instances/$instance"
    export XDG_CONFIG_HOME="$config_home/lumavine-instances/$instance"
    mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
    chmod 700 "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
fi
LUMAVINE_DEFAULT_SERVER="$origin" \
LUMAVINE_DEFAULT_ACCESS_CODE="$access_code" \
LUMAVINE_POLICY_PUBLIC_KEY="$(cat "$relay_data/policy-public-key.txt")" \
LUMAVINE_EXTRA_CA_FILE="$relay_data/tls/ca.pem" \
    "$app" "$@"
