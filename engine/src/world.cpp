/*
 * Hands out entities as a slot index plus a generation, and keeps the hierarchy in Parent and
 * Children components. A slot goes from Free to Alive, directly or through Reserved, and back to
 * Free on despawn, which makes old handles stale. Hierarchy edits update both sides of a link, and
 * despawning takes the whole subtree along.
 */
#include "engine/world.hpp"

#include <deque>

namespace engine {

Entity World::allocate(Slot::State state) {
    std::uint32_t index;
    if (!free_.empty()) {
        index = free_.back();
        free_.pop_back();
    } else {
        index = std::uint32_t(slots_.size());
        slots_.emplace_back();
    }
    slots_[index].state = state;
    return Entity{index, slots_[index].generation};
}

Entity World::spawn() {
    ++alive_count_;
    return allocate(Slot::State::Alive);
}

Entity World::reserve() { return allocate(Slot::State::Reserved); }

// Succeeds once per reservation: a second call finds the slot Alive and returns false, so the
// entity isn't counted twice.
bool World::realize(Entity e) {
    if (e.index >= slots_.size()) return false;
    Slot& slot = slots_[e.index];
    if (slot.generation != e.generation || slot.state != Slot::State::Reserved) return false;
    slot.state = Slot::State::Alive;
    ++alive_count_;
    return true;
}

bool World::contains(Entity e) const {
    return e.index < slots_.size() && slots_[e.index].generation == e.generation &&
           slots_[e.index].state == Slot::State::Alive;
}

std::vector<Entity> World::alive_entities() const {
    std::vector<Entity> out;
    out.reserve(alive_count_);
    for (std::uint32_t i = 0; i < slots_.size(); ++i)
        if (slots_[i].state == Slot::State::Alive) out.push_back(Entity{i, slots_[i].generation});
    return out;
}

void World::despawn_one(Entity e) {
    for (auto& storage : storages_)
        if (storage) storage->remove(e.index);
    Slot& slot = slots_[e.index];
    slot.state = Slot::State::Free;
    // Handles to the old occupant stop matching: after generation 4 is despawned, the slot's next
    // entity carries 5.
    ++slot.generation;
    free_.push_back(e.index);
    --alive_count_;
}

void World::despawn(Entity e) {
    if (!contains(e)) return;
    remove_parent(e);
    // Collected before despawn_one strips the Children component that the walk starts from.
    std::vector<Entity> doomed = descendants(e);
    despawn_one(e);
    for (Entity d : doomed)
        if (contains(d)) despawn_one(d);
}

void World::add_child(Entity parent, Entity child) {
    if (!contains(parent) || !contains(child) || parent == child) return;
    // A parent may not become its own descendant: the hierarchy stays a forest.
    for (Entity d : descendants(child))
        if (d == parent) return;
    // Comes after the checks, so a rejected call leaves the old link intact.
    remove_parent(child);
    insert(child, Parent{parent});
    if (Children* kids = get_mut<Children>(parent))
        kids->entities.push_back(child);
    else
        insert(parent, Children{{child}});
}

void World::remove_parent(Entity child) {
    Parent* parent = get<Parent>(child);
    if (!parent) return;
    if (Children* kids = get_mut<Children>(parent->entity)) {
        std::erase(kids->entities, child);
        if (kids->entities.empty()) remove<Children>(parent->entity);
    }
    // Goes last, because parent points at this component and is read above.
    remove<Parent>(child);
}

// Breadth first, without e itself: children A and B, with C under A, give A, B, C. No visited set
// is kept, so a cycle would never end.
std::vector<Entity> World::descendants(Entity e) {
    std::vector<Entity> out;
    std::deque<Entity> queue{e};
    while (!queue.empty()) {
        Entity next = queue.front();
        queue.pop_front();
        if (Children* kids = get<Children>(next)) {
            for (Entity k : kids->entities) {
                if (!contains(k)) continue;
                out.push_back(k);
                queue.push_back(k);
            }
        }
    }
    return out;
}

}  // namespace engine
