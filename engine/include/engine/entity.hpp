#pragma once

#include <cstdint>
#include <functional>

#include <fmt/format.h>

namespace engine {

// An entity is an index into the world's slots plus the generation of that slot when the entity
// was made. Despawning bumps the slot's generation, so an id kept past its entity's despawn never
// resolves to whatever later reuses the slot.
struct Entity {
    std::uint32_t index = UINT32_MAX;
    std::uint32_t generation = 0;

    static constexpr Entity null() { return {}; }
    constexpr bool is_null() const { return index == UINT32_MAX; }

    friend constexpr bool operator==(Entity, Entity) = default;
    friend constexpr auto operator<=>(Entity a, Entity b) {
        return a.index != b.index ? a.index <=> b.index : a.generation <=> b.generation;
    }
    std::uint64_t bits() const { return (std::uint64_t(generation) << 32) | index; }
};

}  // namespace engine

template <>
struct std::hash<engine::Entity> {
    std::size_t operator()(engine::Entity e) const noexcept { return std::hash<std::uint64_t>{}(e.bits()); }
};

template <>
struct fmt::formatter<engine::Entity> : fmt::formatter<std::string_view> {
    auto format(engine::Entity e, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}v{}", e.index, e.generation);
    }
};
