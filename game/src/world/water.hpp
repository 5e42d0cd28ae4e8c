#pragma once

// The ponds' water: where it lies, whether the avatar is in it, and the tint shown under water.
#include <vector>

struct InWater {
    bool value = false;
};

struct WaterBody {
    float x;
    float z;
    float level;
    float radius;
};

struct WaterBodies {
    std::vector<WaterBody> bodies;
};

// The full-window tint shown while the avatar is under water.
struct WaterOverlay {};
