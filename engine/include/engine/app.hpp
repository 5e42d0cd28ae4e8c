#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "engine/schedule.hpp"
#include "engine/state.hpp"
#include "engine/system.hpp"
#include "engine/world.hpp"

namespace engine {

// The request to end the application. Any system may send it; the runner stops after the pass
// in which it was sent.
struct AppExit {
    std::uint8_t code = 0;  // 0: success
    static AppExit success() { return {0}; }
    static AppExit error(std::uint8_t code = 1) { return {code == 0 ? std::uint8_t(1) : code}; }
    bool is_success() const { return code == 0; }
    friend bool operator==(AppExit, AppExit) = default;
};

// Every schedule of the application, kept in the world so exclusive systems (the state
// transitions) can run other schedules.
class Schedules {
public:
    Schedule& get(ScheduleLabel label) { return map_[label]; }
    Schedule* find(ScheduleLabel label) {
        auto it = map_.find(label);
        return it == map_.end() ? nullptr : &it->second;
    }
    void run(ScheduleLabel label, World& world) {
        if (Schedule* s = find(label)) s->run(world);
    }

private:
    std::unordered_map<ScheduleLabel, Schedule, ScheduleLabelHash> map_;
};

class App;

// Anything with `void build(App&) const`: a feature's resources, events and systems.
template <class P>
concept Plugin = requires(const P& p, App& app) { p.build(app); };

class App {
public:
    App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    World& world() { return world_; }

    // Builds each plugin once; adding the same plugin type again does nothing.
    template <Plugin... P>
    App& add_plugins(const P&... plugins) {
        (add_plugin(plugins), ...);
        return *this;
    }
    template <class P>
    bool is_plugin_added() const {
        return plugins_.contains(type_key<P>());
    }

    template <class T>
    App& init_resource() {
        world_.init_resource<T>();
        return *this;
    }
    template <class T>
    App& insert_resource(T value) {
        world_.insert_resource<T>(std::move(value));
        return *this;
    }

    template <class E>
    App& add_event() {
        if (world_.has_resource<Events<E>>()) return *this;
        world_.insert_resource(Events<E>{});
        add_systems(First, named([](ResMut<Events<E>> events) { events->update(); }, "update events"));
        return *this;
    }

    template <class... S>
    App& add_systems(ScheduleLabel label, S... systems) {
        Schedule& schedule = world_.resource<Schedules>()->get(label);
        (schedule.add(into_configs(std::move(systems))), ...);
        return *this;
    }

    // Registers the state machine S starting at initial. The initial value is entered (its
    // OnEnter systems run) in the state-transition step of the first pass.
    template <class S>
    App& init_state(S initial) {
        if (world_.has_resource<State<S>>()) return *this;
        world_.insert_resource(State<S>{initial});
        world_.insert_resource(NextState<S>{});
        add_systems(StateTransition, named(&apply_state_transition<S>, "state transition"));
        return *this;
    }

    // One full pass: the startup schedules on the first call, then every per-pass schedule.
    void update();
    // The same pass in two halves, for a runner that shows the previous pass's picture between
    // them: the simulation (the startup schedules on the first call, then First to PostUpdate),
    // then the drawing and the end of the pass (Render and Last).
    void update_simulation();
    void update_drawing();

    // Hands control to the runner; returns the exit request that ended the application.
    AppExit run();
    App& set_runner(std::function<AppExit(App&)> runner) {
        runner_ = std::move(runner);
        return *this;
    }

    // The exit request sent since the previous call, if any (an error wins over success).
    std::optional<AppExit> should_exit();

private:
    template <Plugin P>
    void add_plugin(const P& plugin) {
        if (!plugins_.insert(type_key<P>()).second) return;
        plugin.build(*this);
    }

    template <class S>
    static void apply_state_transition(World& world, Local<bool> entered) {
        auto* schedules = world.resource<Schedules>();
        auto* state_box = world.resource_box<State<S>>();
        auto* next = world.resource<NextState<S>>();
        if (!state_box || !next) return;
        if (!*entered) {
            *entered = true;
            schedules->run(OnEnter(state_box->value.value), world);
        }
        if (!next->pending) return;
        S target = *next->pending;
        next->pending.reset();
        S old = state_box->value.value;
        if (target == old) return;
        schedules->run(OnExit(old), world);
        std::vector<Entity> doomed;
        if (auto* scoped = world.find_storage<StateScoped<S>>())
            for (Entity e : scoped->entities())
                if (scoped->get(e.index)->value == old) doomed.push_back(e);
        for (Entity e : doomed) world.despawn(e);
        state_box->value.value = target;
        state_box->changed = world.change_tick();
        schedules->run(OnEnter(target), world);
    }

    World world_;
    std::unordered_set<TypeKey> plugins_;
    std::function<AppExit(App&)> runner_;
    std::uint64_t exit_cursor_ = 0;
    bool started_ = false;
};

}  // namespace engine
