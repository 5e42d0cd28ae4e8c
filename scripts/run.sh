#!/usr/bin/env bash
# Builds the game and opens the client. Extra arguments go to the program (`--server` starts a
# headless host instead; `--help` lists the options).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

build="$root/build/run"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLWICK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target pellwick

exec "$build/game/pellwick" "$@"
