#pragma once

// The 3D hat an avatar wears, built under its hat anchor.
#include <optional>

#include "engine/ecs.hpp"
#include "engine/render/render.hpp"
#include "shell/hats.hpp"

// The avatar's hat anchor marker, defined with the avatar model.
struct HatAnchor;

// On each of a built hat's two parts (not on their outline shells): what a hat change despawns.
struct HatMarker {};

// Builds the hat's two parts, each with its dark outline shell, as children of the anchor that
// `anchor` builds under. Adds two fresh materials and two fresh meshes every call.
void spawn_hat(engine::ChildBuilder& anchor, engine::Assets<engine::Mesh>& meshes,
               engine::Assets<engine::StandardMaterial>& materials, HatKind kind, HatColor color);

// The avatar's hat anchor: the first descendant of `root` marked HatAnchor, breadth first in child
// order; the root itself does not count.
std::optional<engine::Entity> find_hat_anchor(engine::Entity root,
                                              const engine::Query<const engine::Children&>& children,
                                              const engine::Query<engine::Entity, engine::With<HatAnchor>>& anchors);
