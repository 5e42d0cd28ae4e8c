#!/usr/bin/env bash
# Builds the game and plays it on this machine: a signalling server and a host with a room of its
# own start in the background, and the client opens with that room's id in its join-room screen.
# Extra arguments go to the client. With `--server`, `--room`, `--signaling-url` or `--help` the
# program runs alone, exactly as asked (`--server` starts a headless host instead).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

build="$root/build/run"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLWICK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target pellwick pellwick-signaling

pellwick="$build/game/pellwick"
for arg in "$@"; do
    case "$arg" in
        --server | --room | --room=* | --signaling-url | --signaling-url=* | --help | -h) exec "$pellwick" "$@" ;;
    esac
done

logs="$build/logs"
mkdir -p "$logs"
port=3536
signaling_url="ws://127.0.0.1:$port"
background=()
stop_background() {
    for pid in "${background[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${background[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_background EXIT

"$build/signaling/pellwick-signaling" --port "$port" >"$logs/signaling.log" 2>&1 &
signaling_pid=$!
for _ in $(seq 50); do
    grep -q '^listening on' "$logs/signaling.log" 2>/dev/null && break
    kill -0 "$signaling_pid" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$signaling_pid" 2>/dev/null; then
    background+=("$signaling_pid")
else
    echo "Port $port is taken: using the signalling server already there."
fi

room=$(cat /proc/sys/kernel/random/uuid)
"$pellwick" --server --room "$room" --room-name "Local meadow" --signaling-url "$signaling_url" \
    >"$logs/host.log" 2>&1 &
background+=("$!")
echo "Hosting room $room on $signaling_url (logs in $logs)"

status=0
"$pellwick" --room "$room" --signaling-url "$signaling_url" "$@" || status=$?
exit "$status"
