// The codec on its busiest paths: the host encodes a snapshot of every player twenty times a
// second and each client decodes it, and every chat line is encoded and decoded once per hop.
// Times are per message.
#include "net/messages.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr int SNAPSHOT_PLAYERS = 64;

net::ServerMessage snapshot_of_64() {
    net::server_message::Snapshot snapshot;
    for (int i = 0; i < SNAPSHOT_PLAYERS; ++i) {
        const auto f = static_cast<float>(i);
        snapshot.players.push_back({static_cast<std::uint64_t>(i + 1), f * 1.25f - 40.0f,
                                    0.5f + f * 0.01f, 40.0f - f, f * 0.1f});
    }
    return snapshot;
}

net::ServerMessage chat_line() {
    return net::server_message::Chat{12, "Clover",
                                     "anyone up for the hunt by the big pond? \xF0\x9F\x8C\xB8"};
}

void BM_encode_snapshot_64(benchmark::State& state) {
    const auto message = snapshot_of_64();
    for (auto _ : state) {
        auto bytes = net::encode_server_message(message);
        benchmark::DoNotOptimize(bytes.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_encode_snapshot_64);

void BM_decode_snapshot_64(benchmark::State& state) {
    const auto bytes = net::encode_server_message(snapshot_of_64());
    for (auto _ : state) {
        auto message = net::decode_server_message(bytes);
        benchmark::DoNotOptimize(message);
    }
}
BENCHMARK(BM_decode_snapshot_64);

void BM_encode_chat(benchmark::State& state) {
    const auto message = chat_line();
    for (auto _ : state) {
        auto bytes = net::encode_server_message(message);
        benchmark::DoNotOptimize(bytes.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_encode_chat);

void BM_decode_chat(benchmark::State& state) {
    const auto bytes = net::encode_server_message(chat_line());
    for (auto _ : state) {
        auto message = net::decode_server_message(bytes);
        benchmark::DoNotOptimize(message);
    }
}
BENCHMARK(BM_decode_chat);

}  // namespace
