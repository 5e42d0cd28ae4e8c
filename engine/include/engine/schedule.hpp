#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/system.hpp"

namespace engine {

struct ScheduleLabel {
    enum class Kind : std::uint8_t {
        PreStartup,
        Startup,
        PostStartup,
        First,
        PreUpdate,
        StateTransition,
        Update,
        PostUpdate,
        Render,
        Last,
        OnEnter,
        OnExit,
    };
    Kind kind;
    TypeKey state_type = 0;
    std::int64_t state_value = 0;
    friend bool operator==(const ScheduleLabel&, const ScheduleLabel&) = default;
};

struct ScheduleLabelHash {
    std::size_t operator()(const ScheduleLabel& l) const noexcept {
        return (std::size_t(l.kind) * 1000003u) ^ (l.state_type * 7919u) ^ std::size_t(l.state_value);
    }
};

// Once, on the first pass, before everything else.
inline constexpr ScheduleLabel PreStartup{ScheduleLabel::Kind::PreStartup};
inline constexpr ScheduleLabel Startup{ScheduleLabel::Kind::Startup};
inline constexpr ScheduleLabel PostStartup{ScheduleLabel::Kind::PostStartup};
// Every pass, in this order.
inline constexpr ScheduleLabel First{ScheduleLabel::Kind::First};
inline constexpr ScheduleLabel PreUpdate{ScheduleLabel::Kind::PreUpdate};
inline constexpr ScheduleLabel StateTransition{ScheduleLabel::Kind::StateTransition};
inline constexpr ScheduleLabel Update{ScheduleLabel::Kind::Update};
inline constexpr ScheduleLabel PostUpdate{ScheduleLabel::Kind::PostUpdate};
// Drawing the frame: runs with the window's GL context current; empty in a windowless app.
inline constexpr ScheduleLabel Render{ScheduleLabel::Kind::Render};
inline constexpr ScheduleLabel Last{ScheduleLabel::Kind::Last};

template <class S>
ScheduleLabel OnEnter(S value) {
    return ScheduleLabel{ScheduleLabel::Kind::OnEnter, type_key<S>(), std::int64_t(value)};
}
template <class S>
ScheduleLabel OnExit(S value) {
    return ScheduleLabel{ScheduleLabel::Kind::OnExit, type_key<S>(), std::int64_t(value)};
}

// An ordered list of systems. Systems run one at a time in registration order, except where a
// chain or a before/after constraint says otherwise; each system's run conditions are checked
// right before it runs, and its deferred commands are applied right after.
class Schedule {
public:
    void add(SystemConfigs configs);
    void run(World& world);
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::unique_ptr<System> system;
        std::vector<std::unique_ptr<System>> conditions;
        SystemKey key;
        std::vector<SystemKey> after;
        std::vector<SystemKey> before;
        std::vector<std::size_t> chained_after;  // entry indices
    };
    void sort();

    std::vector<Entry> entries_;
    std::vector<std::size_t> order_;
    bool dirty_ = false;
};

}  // namespace engine
