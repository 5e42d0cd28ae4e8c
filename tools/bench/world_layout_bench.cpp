// The layout work a client does on the main thread: the whole flower list (rebuilt on every
// flower-state message, respawn and confirmed pickup) and the ground height over the meadow's
// 101 x 101 vertex grid.
#include "world/world_layout.hpp"

#include <benchmark/benchmark.h>

namespace {

void BM_flower_spawn_points(benchmark::State& state) {
    for (auto _ : state) {
        auto list = flower_spawn_points();
        benchmark::DoNotOptimize(list.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_flower_spawn_points)->Unit(benchmark::kMicrosecond);

void BM_terrain_height_grid(benchmark::State& state) {
    constexpr int SIDE = 101;  // one vertex per unit from -50 to 50
    for (auto _ : state) {
        float sum = 0.0f;
        for (int row = 0; row < SIDE; ++row) {
            const auto z = static_cast<float>(row - 50);
            for (int column = 0; column < SIDE; ++column) {
                sum += terrain_height(static_cast<float>(column - 50), z);
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    // items/s is the rate of single heights.
    state.SetItemsProcessed(state.iterations() * SIDE * SIDE);
}
BENCHMARK(BM_terrain_height_grid)->Unit(benchmark::kMicrosecond);

}  // namespace
