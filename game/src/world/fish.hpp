#pragma once

// The fish of the ponds.
#include <cstdint>
#include <vector>

// Ponds whose fish must scatter, oldest first; the fish drain it.
struct FishScatterQueue {
    std::vector<std::uint8_t> ponds;
};
