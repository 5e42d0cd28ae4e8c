#!/usr/bin/env bash
# Builds everything and runs every test. Installs what it needs first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

build="$root/build/test"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)"

# The window, GUI and rendering tests need a display: without one, a virtual one of our own for
# the length of the run, which does not reset whenever its last client leaves (a test opening its
# window meanwhile would find no display). Sound goes nowhere.
export SDL_AUDIODRIVER=dummy
if [[ -z "${DISPLAY:-}" ]]; then
    display_file=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$display_file" >/dev/null 2>&1 &
    xvfb_pid=$!
    trap 'kill "$xvfb_pid" 2>/dev/null || true; rm -f "$display_file"' EXIT
    # A busy machine may take a while to start it: a generous deadline, left as soon as it answers.
    deadline=$((SECONDS + 60))
    until [[ -s "$display_file" ]]; do
        if ! kill -0 "$xvfb_pid" 2>/dev/null || ((SECONDS >= deadline)); then
            echo "Xvfb did not start" >&2
            exit 1
        fi
        sleep 0.1
    done
    export DISPLAY=":$(head -n1 "$display_file")"
fi
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 300
