/*
 * Puts systems into an order that honours their constraints and drives the application's passes.
 * Schedule::add only stores entries and marks the schedule dirty; the next run sorts them once and
 * then reuses that order. App::update runs the simulation schedules and then the drawing ones, and
 * a runner may call the two halves separately to do work in between. Exit requests travel as
 * AppExit events, which should_exit condenses into one result.
 */
#include "engine/app.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <stdexcept>

namespace engine {

// __cxa_demangle returns a malloc'd buffer, so the pointer frees it with std::free. A name it
// cannot decode comes back unchanged.
std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

void missing_resource(const SystemMeta& meta, const char* type_name) {
    throw std::logic_error("system '" + meta.name + "' needs resource " + demangle(type_name) +
                           ", which does not exist (take it as Option<...> if it may be missing)");
}

// ---- Schedule ----

void Schedule::add(SystemConfigs configs) {
    // SIZE_MAX means no predecessor yet, so a chain never reaches back to systems from an earlier
    // call. Chaining A, B, C onto two existing entries gives them indices 2, 3, 4, with B after 2
    // and C after 3.
    std::size_t previous = SIZE_MAX;
    for (auto& config : configs.systems) {
        Entry entry;
        entry.system = config.make();
        entry.system->meta.name = config.name;
        for (auto& make_condition : config.conditions) entry.conditions.push_back(make_condition());
        entry.key = config.key;
        entry.after = std::move(config.after);
        entry.before = std::move(config.before);
        if (configs.chained && previous != SIZE_MAX) entry.chained_after.push_back(previous);
        previous = entries_.size();
        entries_.push_back(std::move(entry));
    }
    dirty_ = true;
}

// Topological order that keeps registration order wherever no constraint decides.
void Schedule::sort() {
    const std::size_t n = entries_.size();
    std::vector<std::vector<std::size_t>> successors(n);
    std::vector<std::size_t> pending(n, 0);
    // Duplicate edges are harmless: each one raises pending once and is taken off once. Self edges
    // are dropped, since a system waiting for itself would look like a cycle.
    auto edge = [&](std::size_t from, std::size_t to) {
        if (from == to) return;
        successors[from].push_back(to);
        ++pending[to];
    };
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t p : entries_[i].chained_after) edge(p, i);
        for (std::size_t j = 0; j < n; ++j) {
            // A key applies to every entry that carries it; one that matches no entry adds no
            // edge.
            for (SystemKey k : entries_[i].after)
                if (entries_[j].key == k) edge(j, i);
            for (SystemKey k : entries_[i].before)
                if (entries_[j].key == k) edge(i, j);
        }
    }
    order_.clear();
    std::vector<bool> done(n, false);
    while (order_.size() < n) {
        std::size_t next = SIZE_MAX;
        // Scanning from 0 each time picks the lowest ready index: with three entries and 0 after
        // 2, the order is 1, 2, 0.
        for (std::size_t i = 0; i < n; ++i)
            if (!done[i] && pending[i] == 0) {
                next = i;
                break;
            }
        if (next == SIZE_MAX) throw std::logic_error("system ordering constraints form a cycle");
        done[next] = true;
        order_.push_back(next);
        for (std::size_t s : successors[next]) --pending[s];
    }
    dirty_ = false;
}

void Schedule::run(World& world) {
    if (dirty_) sort();
    for (std::size_t index : order_) {
        Entry& entry = entries_[index];
        bool allowed = true;
        // Conditions run right before their own system, and the first false one keeps the later
        // ones from running.
        for (auto& condition : entry.conditions)
            if (!condition->run(world)) {
                allowed = false;
                break;
            }
        if (allowed) entry.system->run(world);
    }
}

// ---- App ----

App::App() {
    world_.insert_resource(Schedules{});
    add_event<AppExit>();
}

void App::update() {
    update_simulation();
    update_drawing();
}

void App::update_simulation() {
    auto* schedules = world_.resource<Schedules>();
    if (!started_) {
        // Set before the startup schedules run, so they are not repeated if one of them throws.
        started_ = true;
        for (ScheduleLabel label : {PreStartup, Startup, PostStartup}) schedules->run(label, world_);
    }
    for (ScheduleLabel label : {First, PreUpdate, StateTransition, Update, PostUpdate}) schedules->run(label, world_);
}

void App::update_drawing() {
    auto* schedules = world_.resource<Schedules>();
    for (ScheduleLabel label : {Render, Last}) schedules->run(label, world_);
}

AppExit App::run() {
    if (runner_) return runner_(*this);
    update();
    return should_exit().value_or(AppExit::success());
}

std::optional<AppExit> App::should_exit() {
    auto* events = world_.resource<Events<AppExit>>();
    std::optional<AppExit> result;
    events->read_from(exit_cursor_, [&](const AppExit& e) {
        // The first failure wins over any success: success, failure A, failure B gives A.
        if (!result || (result->is_success() && !e.is_success())) result = e;
    });
    return result;
}

}  // namespace engine
