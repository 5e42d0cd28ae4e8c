#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/entity.hpp"

namespace engine {

// Change ticks: the world's tick advances once per system run. A system remembers the tick of its
// previous run; whatever was written after that counts as changed for it. Tick 0 is "never", so a
// system's first run (previous tick 0) sees everything that exists as changed.
using Tick = std::uint64_t;

using TypeKey = std::size_t;

namespace detail {
inline TypeKey next_type_key() {
    static std::atomic<TypeKey> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace detail

// A small dense number per type, stable for the process.
template <class T>
TypeKey type_key() {
    static const TypeKey key = detail::next_type_key();
    return key;
}

// Parent/child links. Children keeps its entries in insertion order; walks are breadth first.
struct Parent {
    Entity entity;
};
struct Children {
    std::vector<Entity> entities;
};

class ComponentStorageBase {
public:
    virtual ~ComponentStorageBase() = default;
    virtual bool contains(std::uint32_t index) const = 0;
    virtual void remove(std::uint32_t index) = 0;
    virtual const char* type_name() const = 0;
    const std::vector<Entity>& entities() const { return dense_entities_; }
    std::size_t size() const { return dense_entities_.size(); }

protected:
    std::vector<Entity> dense_entities_;
};

// Sparse set: dense arrays for fast iteration, a sparse index for O(1) lookup by entity index.
template <class T>
class ComponentStorage final : public ComponentStorageBase {
public:
    bool contains(std::uint32_t index) const override {
        return index < sparse_.size() && sparse_[index] != 0;
    }

    T* get(std::uint32_t index) {
        if (!contains(index)) return nullptr;
        return &data_[sparse_[index] - 1];
    }

    // Inserting over an existing component replaces it and counts as a change, not an addition.
    T& insert(Entity e, T value, Tick tick) {
        if (e.index >= sparse_.size()) sparse_.resize(std::size_t(e.index) + 1, 0);
        if (std::uint32_t slot = sparse_[e.index]) {
            data_[slot - 1] = std::move(value);
            changed_[slot - 1] = tick;
            return data_[slot - 1];
        }
        dense_entities_.push_back(e);
        data_.push_back(std::move(value));
        added_.push_back(tick);
        changed_.push_back(tick);
        sparse_[e.index] = std::uint32_t(data_.size());
        return data_.back();
    }

    void remove(std::uint32_t index) override {
        if (!contains(index)) return;
        std::uint32_t pos = sparse_[index] - 1;
        std::uint32_t last = std::uint32_t(data_.size() - 1);
        if (pos != last) {
            dense_entities_[pos] = dense_entities_[last];
            data_[pos] = std::move(data_[last]);
            added_[pos] = added_[last];
            changed_[pos] = changed_[last];
            sparse_[dense_entities_[pos].index] = pos + 1;
        }
        dense_entities_.pop_back();
        data_.pop_back();
        added_.pop_back();
        changed_.pop_back();
        sparse_[index] = 0;
    }

    Tick added_tick(std::uint32_t index) const { return added_[sparse_[index] - 1]; }
    Tick changed_tick(std::uint32_t index) const { return changed_[sparse_[index] - 1]; }
    void mark_changed(std::uint32_t index, Tick tick) { changed_[sparse_[index] - 1] = tick; }

    const char* type_name() const override { return typeid(T).name(); }

private:
    std::vector<std::uint32_t> sparse_;  // entity index -> dense position + 1; 0 = absent
    std::vector<T> data_;
    std::vector<Tick> added_;
    std::vector<Tick> changed_;
};

class ResourceBase {
public:
    virtual ~ResourceBase() = default;
    Tick added = 0;
    Tick changed = 0;
};

template <class T>
class ResourceBox final : public ResourceBase {
public:
    explicit ResourceBox(T v) : value(std::move(v)) {}
    T value;
};

class World {
public:
    World() = default;
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // ---- entities ----
    Entity spawn();
    // Hands out an id now for an entity that a deferred command will make real later.
    Entity reserve();
    // Makes a reserved id a live entity; false when the id is not (or no longer) reserved.
    bool realize(Entity e);
    bool contains(Entity e) const;
    // Despawns the entity and all its descendants, and unlinks it from its parent.
    // Despawning an entity that is already gone does nothing.
    void despawn(Entity e);
    std::size_t entity_count() const { return alive_count_; }
    std::vector<Entity> alive_entities() const;

    // ---- components ----
    template <class T>
    T& insert(Entity e, T value) {
        if (!contains(e)) throw std::logic_error("insert on an entity that does not exist");
        return storage<T>().insert(e, std::move(value), change_tick_);
    }
    template <class T>
    void remove(Entity e) {
        if (!contains(e)) return;
        if (auto* s = find_storage<T>()) s->remove(e.index);
    }
    template <class T>
    T* get(Entity e) {
        if (!contains(e)) return nullptr;
        auto* s = find_storage<T>();
        return s ? s->get(e.index) : nullptr;
    }
    // Mutable access that counts as a write for change detection.
    template <class T>
    T* get_mut(Entity e) {
        T* p = get<T>(e);
        if (p) find_storage<T>()->mark_changed(e.index, change_tick_);
        return p;
    }
    template <class T>
    bool has(Entity e) {
        return get<T>(e) != nullptr;
    }

    template <class T>
    ComponentStorage<T>& storage() {
        TypeKey k = type_key<T>();
        if (k >= storages_.size()) storages_.resize(k + 1);
        if (!storages_[k]) storages_[k] = std::make_unique<ComponentStorage<T>>();
        return static_cast<ComponentStorage<T>&>(*storages_[k]);
    }
    template <class T>
    ComponentStorage<T>* find_storage() {
        TypeKey k = type_key<T>();
        if (k >= storages_.size() || !storages_[k]) return nullptr;
        return static_cast<ComponentStorage<T>*>(storages_[k].get());
    }

    // ---- hierarchy ----
    // Makes child the last child of parent, detaching it from a previous parent first.
    void add_child(Entity parent, Entity child);
    void remove_parent(Entity child);
    // Every descendant of e, breadth first, e itself excluded.
    std::vector<Entity> descendants(Entity e);

    // ---- resources ----
    // Insert replaces an existing value (a write: it counts as a change).
    template <class T>
    T& insert_resource(T value) {
        auto& slot = resource_slot<T>();
        if (slot) {
            auto& box = static_cast<ResourceBox<T>&>(*slot);
            box.value = std::move(value);
            box.changed = change_tick_;
            return box.value;
        }
        auto box = std::make_unique<ResourceBox<T>>(std::move(value));
        box->added = box->changed = change_tick_;
        T& ref = box->value;
        slot = std::move(box);
        return ref;
    }
    // Init only inserts when the resource is absent.
    template <class T>
    T& init_resource() {
        if (T* existing = resource<T>()) return *existing;
        return insert_resource<T>(T{});
    }
    template <class T>
    void remove_resource() {
        TypeKey k = type_key<T>();
        if (k < resources_.size()) resources_[k].reset();
    }
    template <class T>
    T* resource() {
        auto* box = resource_box<T>();
        return box ? &box->value : nullptr;
    }
    template <class T>
    bool has_resource() {
        return resource_box<T>() != nullptr;
    }
    template <class T>
    ResourceBox<T>* resource_box() {
        TypeKey k = type_key<T>();
        if (k >= resources_.size() || !resources_[k]) return nullptr;
        return static_cast<ResourceBox<T>*>(resources_[k].get());
    }

    // ---- change ticks ----
    Tick change_tick() const { return change_tick_; }
    Tick increment_change_tick() { return ++change_tick_; }

private:
    struct Slot {
        std::uint32_t generation = 0;
        enum class State : std::uint8_t { Free, Reserved, Alive } state = State::Free;
    };
    Entity allocate(Slot::State state);
    void despawn_one(Entity e);

    template <class T>
    std::unique_ptr<ResourceBase>& resource_slot() {
        TypeKey k = type_key<T>();
        if (k >= resources_.size()) resources_.resize(k + 1);
        return resources_[k];
    }

    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
    std::size_t alive_count_ = 0;
    std::vector<std::unique_ptr<ComponentStorageBase>> storages_;
    std::vector<std::unique_ptr<ResourceBase>> resources_;
    Tick change_tick_ = 1;
};

}  // namespace engine
