#!/usr/bin/env bash
# Builds the fuzzers of the two message decoders with clang and runs them side by side for the
# given number of seconds (default 60). Each works on its own copy of the seed corpus in
# build/fuzz, so new inputs never land in tests/fuzz/corpus; an input that fails is saved in
# build/fuzz/artifacts. Exits non-zero when either fuzzer found a failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

seconds=${1:-60}
# The largest message the transport hands a decoder (MAX_RECEIVED_MESSAGE_BYTES in
# engine/src/net/webrtc_peer.cpp, 64 KiB less one). Without it libFuzzer caps its inputs at the
# larger of 4096 bytes and the largest seed, and the decoders would never see most of the sizes a
# peer can send.
max_len=65535
build="$root/build/fuzz"
mkdir -p "$build"

flags=(-std=c++20 -g -O2 -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I "$root/game/src")

pids=()
for side in client server; do
    name="fuzz_decode_${side}_message"
    clang++ "${flags[@]}" "$root/tests/fuzz/$name.cpp" "$root/game/src/net/messages.cpp" \
        -o "$build/$name"
    mkdir -p "$build/corpus/$side" "$build/artifacts/$side"
    for seed in "$root/tests/fuzz/corpus/$side/"*; do
        [[ -e "$build/corpus/$side/$(basename "$seed")" ]] || cp "$seed" "$build/corpus/$side/"
    done
    echo "Running $name for $seconds s (log: $build/$name.log)"
    "$build/$name" -max_total_time="$seconds" -max_len="$max_len" -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$side/" "$build/corpus/$side" \
        >"$build/$name.log" 2>&1 &
    pids+=($!)
done

status=0
for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || status=1
done

for side in client server; do
    name="fuzz_decode_${side}_message"
    echo "== $name"
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb|==[0-9]+==ERROR|SUMMARY)|deadly signal|Test unit written' \
        "$build/$name.log" || true
done
exit "$status"
