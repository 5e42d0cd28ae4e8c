// One pass of the host with 64 players, each sending a position every pass, while the snapshots go
// out twenty times a second of game time. The host runs on the scripted socket of the tests, which
// only counts what is sent, so the figure is the host's own work: receiving and decoding the 64
// positions, the snapshot (64 entries, one copy per player), the respawn, fish, vote and
// hide-and-seek checks. The argument is the game time of one pass in microseconds: at 1000 one
// pass in 50 sends a snapshot; at 50000 every pass does.
//
// Counters: sent_bytes_per_game_s is what the host sends per second of game time (the real rate,
// whatever the pass rate); snapshot_passes the share of passes that sent a snapshot.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "host_harness.hpp"

namespace {

constexpr int PLAYERS = 64;

void BM_host_pass_64_players(benchmark::State& state) {
    const auto step = std::chrono::microseconds(state.range(0));
    test_support::HostHarness h({.step = step});
    std::vector<test_support::PeerId> peers;
    for (int i = 0; i < PLAYERS; ++i) {
        peers.push_back(test_support::peer(std::uint8_t(i + 1)));
        h.join(peers.back(), "Player " + std::to_string(i), std::uint8_t(i % 4));
    }
    h.socket().record = false;

    // Two positions per player, alternated, spread over the meadow (some of them in ponds).
    std::vector<std::vector<std::uint8_t>> positions[2];
    for (int k = 0; k < 2; ++k) {
        for (int i = 0; i < PLAYERS; ++i) {
            const float angle = float(i) * 0.098f + float(k) * 0.01f;
            positions[k].push_back(net::encode_client_message(
                net::client_message::Position{std::cos(angle) * 30.0f, 0.5f, std::sin(angle) * 30.0f, angle}));
        }
    }

    const auto bytes_before = h.socket().sent_bytes;
    const auto packets_before = h.socket().sent_packets;
    const auto time_before = h.time().elapsed();
    std::int64_t passes = 0;
    for (auto _ : state) {
        const auto& batch = positions[passes & 1];
        for (int i = 0; i < PLAYERS; ++i) h.send_raw(peers[i], 1, batch[i]);
        h.pass();
        ++passes;
    }
    const double game_seconds = std::chrono::duration<double>(h.time().elapsed() - time_before).count();
    const double bytes = double(h.socket().sent_bytes - bytes_before);
    const double packets = double(h.socket().sent_packets - packets_before);
    state.counters["sent_bytes_per_game_s"] = bytes / game_seconds;
    state.counters["sent_packets_per_game_s"] = packets / game_seconds;
    state.counters["snapshot_passes"] = (packets / PLAYERS) / double(passes);
}
BENCHMARK(BM_host_pass_64_players)->Arg(1000)->Arg(50000)->Unit(benchmark::kMicrosecond);

}  // namespace
