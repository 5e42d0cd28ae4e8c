#pragma once

// The flower pickup's shared types: what marks a pickable flower and which one the cursor is on.
#include <cstdint>
#include <optional>

#include <glm/vec3.hpp>

#include "engine/ecs.hpp"

// The flower id: the index of the flower in the shared flower list.
struct FlowerId {
    std::uint32_t value = 0;
};

// On every pickable flower's root: its id and its kind (a FlowerKind number).
struct FlowerPickup {
    std::uint32_t flower_id = 0;
    std::uint8_t kind = 0;
};

// The flower under the mouse cursor, with its world position.
struct HoveredFlower {
    std::optional<engine::Entity> entity;
    glm::vec3 position{0.0f};
};

#include <chrono>
#include <vector>

#include "world_layout.hpp"

// The one pickup asked of the host and not yet answered; `sent_at` lets it expire.
struct PendingPickupRequest {
    std::uint32_t flower_id = 0;
    std::chrono::steady_clock::time_point sent_at;
};

struct PendingPickup {
    std::optional<PendingPickupRequest> pickup;
};

struct InventoryEntry {
    std::uint32_t count = 0;
    FlowerKind kind = FlowerKind::Pink;
    bool operator==(const InventoryEntry&) const = default;
};

// The flowers picked during this run, one entry per kind in the order each kind was first picked.
// It outlives rooms and is never saved.
struct Inventory {
    std::vector<InventoryEntry> entries;

    void add(FlowerKind kind) {
        for (auto& entry : entries)
            if (entry.kind == kind) {
                entry.count += 1;
                return;
            }
        entries.push_back(InventoryEntry{1, kind});
    }
};

// Picks within this distance of the avatar (the bounds included) are asked for by the E key.
inline constexpr float PICKUP_REACH = 2.5f;

namespace engine {
class App;
}

// The pickup side of the inventory: E and the left click ask the host for a flower.
struct InventoryPlugin {
    void build(engine::App& app) const;
};
