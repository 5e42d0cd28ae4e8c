#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "engine/world.hpp"

namespace engine {

// A move-only callable on the world, so commands can carry move-only components.
class WorldCommand {
public:
    template <class F>
    WorldCommand(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
    void operator()(World& world) { impl_->call(world); }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void call(World&) = 0;
    };
    template <class F>
    struct Impl final : Base {
        explicit Impl(F f) : f(std::move(f)) {}
        void call(World& w) override { f(w); }
        F f;
    };
    std::unique_ptr<Base> impl_;
};

// Structural changes queued by a system and applied to the world after that system has run,
// in the order they were queued. Every command tolerates an entity that is already gone.
class CommandQueue {
public:
    void push(WorldCommand command) { commands_.push_back(std::move(command)); }
    void apply(World& world) {
        // A command may queue further commands (for example through a nested builder); they run
        // after the ones already queued.
        for (std::size_t i = 0; i < commands_.size(); ++i) {
            auto command = std::move(commands_[i]);
            command(world);
        }
        commands_.clear();
    }
    bool empty() const { return commands_.empty(); }

private:
    std::vector<WorldCommand> commands_;
};

class Commands;
class ChildBuilder;

class EntityCommands {
public:
    EntityCommands(World& world, CommandQueue& queue, Entity entity)
        : world_(&world), queue_(&queue), entity_(entity) {}

    Entity id() const { return entity_; }

    template <class... C>
    EntityCommands& insert(C... components) {
        queue_->push([e = entity_, ... cs = std::move(components)](World& w) mutable {
            if (w.contains(e)) (w.insert(e, std::move(cs)), ...);
        });
        return *this;
    }

    template <class C>
    EntityCommands& remove() {
        queue_->push([e = entity_](World& w) { w.remove<C>(e); });
        return *this;
    }

    // Despawns the entity with all its descendants.
    void despawn() {
        queue_->push([e = entity_](World& w) { w.despawn(e); });
    }

    EntityCommands& add_child(Entity child) {
        queue_->push([e = entity_, child](World& w) { w.add_child(e, child); });
        return *this;
    }

    EntityCommands& set_parent(Entity parent) {
        queue_->push([e = entity_, parent](World& w) { w.add_child(parent, e); });
        return *this;
    }

    template <class F>
    EntityCommands& with_children(F&& build);

private:
    World* world_;
    CommandQueue* queue_;
    Entity entity_;
};

// Spawns entities as children of one parent.
class ChildBuilder {
public:
    ChildBuilder(World& world, CommandQueue& queue, Entity parent)
        : world_(&world), queue_(&queue), parent_(parent) {}

    template <class... C>
    EntityCommands spawn(C... components) {
        Entity child = world_->reserve();
        queue_->push([child, parent = parent_, ... cs = std::move(components)](World& w) mutable {
            if (!w.realize(child)) return;
            // A child of a parent that is already gone would be an orphan nobody owns.
            if (!w.contains(parent)) {
                w.despawn(child);
                return;
            }
            (w.insert(child, std::move(cs)), ...);
            w.add_child(parent, child);
        });
        return EntityCommands(*world_, *queue_, child);
    }

    Entity parent_entity() const { return parent_; }

private:
    World* world_;
    CommandQueue* queue_;
    Entity parent_;
};

template <class F>
EntityCommands& EntityCommands::with_children(F&& build) {
    ChildBuilder builder(*world_, *queue_, entity_);
    build(builder);
    return *this;
}

class Commands {
public:
    Commands(World& world, CommandQueue& queue) : world_(&world), queue_(&queue) {}

    // The id is valid at once; the entity exists once the commands are applied.
    template <class... C>
    EntityCommands spawn(C... components) {
        Entity e = world_->reserve();
        queue_->push([e, ... cs = std::move(components)](World& w) mutable {
            if (w.realize(e)) (w.insert(e, std::move(cs)), ...);
        });
        return EntityCommands(*world_, *queue_, e);
    }

    EntityCommands entity(Entity e) { return EntityCommands(*world_, *queue_, e); }

    template <class T>
    void insert_resource(T value) {
        queue_->push([v = std::move(value)](World& w) mutable { w.insert_resource(std::move(v)); });
    }
    template <class T>
    void init_resource() {
        queue_->push([](World& w) { w.init_resource<T>(); });
    }
    template <class T>
    void remove_resource() {
        queue_->push([](World& w) { w.remove_resource<T>(); });
    }

    // Any other deferred change to the world.
    void add(std::function<void(World&)> command) { queue_->push(std::move(command)); }

private:
    World* world_;
    CommandQueue* queue_;
};

}  // namespace engine
