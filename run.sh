#!/usr/bin/env bash
# Builds the optimised programs, starts a local quillbay-relay and a TURN server (coturn on loopback,
# port LUMAVINE_TURN_PORT or 3478, credentials issued by the relay) in the background and the
# Lumavine app configured to use them. The relay and the TURN server keep running while any app
# started by this script runs; the last one to quit (Ctrl+Q, or `Lumavine --quit`) stops them.
#
# The relay's data folder is $XDG_DATA_HOME/quillbay-relay-local (default ~/.local/share/...),
# made on the first run with its own certificate authority, policy key and a random access code
# (in relay.json, mode 0600); its log, relay.log there, is appended to. The app learns the relay's
# address, access code and policy key, and to trust its certificate authority, from the
# environment (LUMAVINE_DEFAULT_SERVER, LUMAVINE_DEFAULT_ACCESS_CODE, LUMAVINE_POLICY_PUBLIC_KEY,
# LUMAVINE_EXTRA_CA_FILE); nothing is compiled in.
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

say() { echo "run.sh: $*"; }

preset=${LUMAVINE_PRESET:-release}
say "checking the packages the build needs"
bash scripts/install-deps.sh
# The vault's master key lives in the desktop's Secret Service; without one answering on the
# session bus the app could only say that the keychain refused.
if ! dbus-send --session --print-reply --reply-timeout=5000 --dest=org.freedesktop.secrets \
    /org/freedesktop/secrets org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1; then
    cat >&2 <<'TEXT'
run.sh: no Secret Service answers on the session bus, and Lumavine keeps its vault key there.
        Log in to a desktop session that runs one (GNOME and KDE do), or start one of your own:
          dbus-run-session -- bash                 # a session bus, for a shell without one
          gnome-keyring-daemon --unlock --components=secrets   # type a password, then Ctrl+D
          ./run.sh
TEXT
    exit 1
fi

if [ ! -f "build/$preset/CMakeCache.txt" ]; then
    say "configuring the $preset build (first run only)"
    cmake --preset "$preset" >/dev/null
fi
say "building quillbay-relay and Lumavine (the first build takes several minutes)"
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

# The relay and coturn are shared by every app this script starts: each run records its process in
# users/, under a lock, and the last one to leave stops both. They run in sessions of their own, so
# Ctrl+C in the terminal of the first app does not reach them while a second one still uses them.
turn_pid_file="$relay_data/turnserver.pid"
pid_file="$relay_data/relay.pid"
log="$relay_data/relay.log"
users="$relay_data/users"
mkdir -p "$users"
exec 9>"$relay_data/run.lock"

running() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

stop_pid_file() {
    running "$1" || { rm -f "$1"; return 0; }
    local pid
    pid=$(cat "$1")
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    rm -f "$1"
}

leave() {
    flock 9
    rm -f "$users/$$"
    local other
    for other in "$users"/*; do
        [ -e "$other" ] || continue
        kill -0 "$(basename "$other")" 2>/dev/null && { flock -u 9; return 0; }
        rm -f "$other"
    done
    say "stopping the local relay and TURN server (no other app uses them)"
    stop_pid_file "$pid_file"
    stop_pid_file "$turn_pid_file"
    flock -u 9
}

flock 9
touch "$users/$$"
trap leave EXIT

if running "$turn_pid_file"; then
    say "using the TURN server already running (pid $(cat "$turn_pid_file"))"
elif command -v turnserver >/dev/null; then
    say "starting the TURN server on 127.0.0.1:$turn_port"
    setsid turnserver -c "$relay_data/turnserver.conf" --db "$relay_data/turndb" \
        --log-file "$relay_data/turnserver.log" </dev/null >/dev/null 2>&1 &
    echo "$!" >"$turn_pid_file"
fi

if running "$pid_file"; then
    say "using the relay already running (pid $(cat "$pid_file"))"
    origin=$(sed -n 's/^quillbay-relay listening on //p' "$log" | tail -n 1)
else
    say "starting the local relay"
    touch "$log"
    chmod 600 "$log"
    start_at=$(($(stat -c %s "$log") + 1))
    setsid "$relay" serve --data "$relay_data" </dev/null >>"$log" 2>&1 &
    started_relay=$!
    echo "$started_relay" >"$pid_file"
    origin=""
    for _ in $(seq 1 100); do
        origin=$(tail -c "+$start_at" "$log" | sed -n 's/^quillbay-relay listening on //p' | tail -n 1)
        [ -n "$origin" ] && break
        kill -0 "$started_relay" 2>/dev/null || break
        sleep 0.1
    done
fi
flock -u 9
[ -n "$origin" ] || { echo "run.sh: the relay did not start; see $log" >&2; exit 1; }
say "relay $origin (data $relay_data, log $log)"

if [ -n "$instance" ]; then
    export XDG_DATA_HOME="$data_home/lumavine-instances/$instance"
    export XDG_CONFIG_HOME="$config_home/lumavine-instances/$instance"
    mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
    chmod 700 "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
fi

say "starting Lumavine${instance:+ ($instance)}"
LUMAVINE_DEFAULT_SERVER="$origin" \
LUMAVINE_DEFAULT_ACCESS_CODE="$access_code" \
LUMAVINE_POLICY_PUBLIC_KEY="$(cat "$relay_data/policy-public-key.txt")" \
LUMAVINE_EXTRA_CA_FILE="$relay_data/tls/ca.pem" \
    "$app" "$@"
