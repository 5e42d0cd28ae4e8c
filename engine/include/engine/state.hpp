#pragma once

#include <optional>

#include "engine/system.hpp"

namespace engine {

// The current value of the state machine S. Changed only by the state-transition step.
template <class S>
struct State {
    S value;
    S get() const { return value; }
    friend bool operator==(const State& a, S b) { return a.value == b; }
};

// A requested next value, applied (and cleared) by the next state-transition step: the systems
// for leaving the old value run first, then those for entering the new one. Requesting the value
// that is already current does nothing.
template <class S>
struct NextState {
    std::optional<S> pending;
    void set(S value) { pending = value; }
};

// Marks an entity as belonging to one value of S: leaving that value despawns it with its
// descendants.
template <class S>
struct StateScoped {
    S value;
};

template <class S>
auto in_state(S value) {
    return [value](Option<Res<State<S>>> state) { return state && state->value == value; };
}

template <class S>
auto in_any_state(std::initializer_list<S> values) {
    std::vector<S> list(values);
    return [list](Option<Res<State<S>>> state) {
        if (!state) return false;
        for (S v : list)
            if (state->value == v) return true;
        return false;
    };
}

}  // namespace engine
