#pragma once

// Exploration stamps: the first entry into each zone during a run earns its stamp and the pickup
// sound; J shows the collection. Stamps live in memory only.
#include <cstddef>
#include <set>

// The zones entered at least once during this run, by their index in ZONES. Never reset.
struct VisitedZones {
    std::set<std::size_t> zones;
};

// Whether the stamps panel is shown; only the J key changes it, and it outlives rooms.
struct StampsPanelOpen {
    bool open = false;
};

// A zone entered for the first time.
struct StampCollected {
    std::size_t zone = 0;
};

namespace engine {
class App;
}

struct StampsPlugin {
    void build(engine::App& app) const;
};
