#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "engine/commands.hpp"
#include "engine/events.hpp"
#include "engine/query.hpp"
#include "engine/world.hpp"

namespace engine {

struct SystemMeta {
    std::string name;
    Tick last_run = 0;  // 0 until the first run: everything counts as changed then
    Tick this_run = 0;
};

// ---- system parameters ----
// A system is a plain function whose parameters say what it uses. Each parameter type has a
// SystemParam specialisation: its per-system State, how it is fetched for one run, and what is
// done after the run (applying deferred commands).

template <class P>
struct SystemParam;

// Read access to a resource. The system fails loudly when the resource is missing: take
// Option<Res<T>> for a resource that may be absent.
template <class T>
class Res {
public:
    Res(const ResourceBox<T>* box, Tick last_run) : box_(box), last_run_(last_run) {}
    const T& operator*() const { return box_->value; }
    const T* operator->() const { return &box_->value; }
    const T& get() const { return box_->value; }
    // Written since this system's previous run (always true on its first run).
    bool is_changed() const { return box_->changed > last_run_; }
    bool is_added() const { return box_->added > last_run_; }

private:
    const ResourceBox<T>* box_;
    Tick last_run_;
};

// Write access to a resource. Going through -> or * is a write and marks the resource changed,
// even when the value written equals the old one; get() reads without marking. Merely taking the
// parameter marks nothing.
template <class T>
class ResMut {
public:
    ResMut(ResourceBox<T>* box, Tick last_run, Tick this_run) : box_(box), last_run_(last_run), this_run_(this_run) {}
    T& operator*() const {
        box_->changed = this_run_;
        return box_->value;
    }
    T* operator->() const {
        box_->changed = this_run_;
        return &box_->value;
    }
    const T& get() const { return box_->value; }
    void set(T value) const { **this = std::move(value); }
    bool is_changed() const { return box_->changed > last_run_; }
    bool is_added() const { return box_->added > last_run_; }

private:
    ResourceBox<T>* box_;
    Tick last_run_;
    Tick this_run_;
};

// A resource parameter that may be missing.
template <class P>
class Option {
public:
    Option() = default;
    explicit Option(P p) : p_(std::move(p)) {}
    explicit operator bool() const { return p_.has_value(); }
    bool has_value() const { return p_.has_value(); }
    // Access goes straight to the resource, with the inner parameter's semantics.
    auto operator->() const { return p_->operator->(); }
    decltype(auto) operator*() const { return **p_; }
    const P& param() const { return *p_; }
    decltype(auto) get() const { return p_->get(); }
    bool is_changed() const { return p_->is_changed(); }

private:
    std::optional<P> p_;
};

// State private to one system, kept between its runs.
template <class T>
class Local {
public:
    explicit Local(T* v) : v_(v) {}
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }

private:
    T* v_;
};

template <class E>
class EventReader {
public:
    EventReader(const Events<E>* events, std::uint64_t* cursor) : events_(events), cursor_(cursor) {}

    // Every event this system has not seen yet, oldest first; they count as seen afterwards.
    std::vector<std::reference_wrapper<const E>> read() const {
        std::vector<std::reference_wrapper<const E>> out;
        if (events_) events_->read_from(*cursor_, [&](const E& e) { out.push_back(std::cref(e)); });
        return out;
    }
    std::size_t len() const { return events_ ? events_->unread_count(*cursor_) : 0; }
    bool empty() const { return len() == 0; }
    void clear() const {
        if (events_) *cursor_ = events_->next_id();
    }

private:
    const Events<E>* events_;
    std::uint64_t* cursor_;
};

template <class E>
class EventWriter {
public:
    explicit EventWriter(Events<E>* events) : events_(events) {}
    void send(E event) const { events_->send(std::move(event)); }

private:
    Events<E>* events_;
};

[[noreturn]] void missing_resource(const SystemMeta& meta, const char* type_name);

template <class T>
struct SystemParam<Res<T>> {
    struct State {};
    static Res<T> fetch(World& w, State&, SystemMeta& m) {
        auto* box = w.resource_box<T>();
        if (!box) missing_resource(m, typeid(T).name());
        return Res<T>(box, m.last_run);
    }
};

template <class T>
struct SystemParam<ResMut<T>> {
    struct State {};
    static ResMut<T> fetch(World& w, State&, SystemMeta& m) {
        auto* box = w.resource_box<T>();
        if (!box) missing_resource(m, typeid(T).name());
        return ResMut<T>(box, m.last_run, m.this_run);
    }
};

template <class T>
struct SystemParam<Option<Res<T>>> {
    struct State {};
    static Option<Res<T>> fetch(World& w, State&, SystemMeta& m) {
        auto* box = w.resource_box<T>();
        return box ? Option<Res<T>>(Res<T>(box, m.last_run)) : Option<Res<T>>();
    }
};

template <class T>
struct SystemParam<Option<ResMut<T>>> {
    struct State {};
    static Option<ResMut<T>> fetch(World& w, State&, SystemMeta& m) {
        auto* box = w.resource_box<T>();
        return box ? Option<ResMut<T>>(ResMut<T>(box, m.last_run, m.this_run)) : Option<ResMut<T>>();
    }
};

template <class T>
struct SystemParam<Local<T>> {
    struct State {
        T value{};
    };
    static Local<T> fetch(World&, State& s, SystemMeta&) { return Local<T>(&s.value); }
};

template <class E>
struct SystemParam<EventReader<E>> {
    struct State {
        std::uint64_t cursor = 0;
    };
    static EventReader<E> fetch(World& w, State& s, SystemMeta&) {
        return EventReader<E>(w.resource<Events<E>>(), &s.cursor);
    }
};

template <class E>
struct SystemParam<EventWriter<E>> {
    struct State {};
    static EventWriter<E> fetch(World& w, State&, SystemMeta& m) {
        auto* events = w.resource<Events<E>>();
        if (!events) missing_resource(m, typeid(Events<E>).name());
        return EventWriter<E>(events);
    }
};

template <class... Items>
struct SystemParam<Query<Items...>> {
    struct State {};
    static Query<Items...> fetch(World& w, State&, SystemMeta& m) {
        return Query<Items...>(QueryContext{&w, m.last_run, m.this_run});
    }
};

template <>
struct SystemParam<Commands> {
    struct State {
        CommandQueue queue;
    };
    static Commands fetch(World& w, State& s, SystemMeta&) { return Commands(w, s.queue); }
    static void apply(World& w, State& s) { s.queue.apply(w); }
};

// Exclusive access to the whole world.
template <>
struct SystemParam<World&> {
    struct State {};
    static World& fetch(World& w, State&, SystemMeta&) { return w; }
};

namespace detail {
template <class P, class = void>
struct has_apply : std::false_type {};
template <class P>
struct has_apply<P, std::void_t<decltype(SystemParam<P>::apply(std::declval<World&>(),
                                                                std::declval<typename SystemParam<P>::State&>()))>>
    : std::true_type {};

template <class F>
struct fn_traits : fn_traits<decltype(&F::operator())> {};
template <class R, class... A>
struct fn_traits<R (*)(A...)> {
    using result = R;
    using args = std::tuple<A...>;
};
template <class R, class... A>
struct fn_traits<R(A...)> : fn_traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...) const> : fn_traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...)> : fn_traits<R (*)(A...)> {};

template <class T>
using param_t = std::remove_cvref_t<T>;
template <class T>
using param_key = std::conditional_t<std::is_same_v<std::remove_cvref_t<T>, World>, World&, std::remove_cvref_t<T>>;
}  // namespace detail

// A key that identifies a system function for ordering (before/after) and for naming.
struct SystemKey {
    const void* id = nullptr;
    friend bool operator==(SystemKey, SystemKey) = default;
};

template <class F>
SystemKey system_key(const F& f) {
    if constexpr (std::is_pointer_v<F> && std::is_function_v<std::remove_pointer_t<F>>) {
        return SystemKey{reinterpret_cast<const void*>(f)};
    } else if constexpr (std::is_function_v<F>) {
        return SystemKey{reinterpret_cast<const void*>(&f)};
    } else {
        static const char tag = 0;
        return SystemKey{&tag};
    }
}

std::string demangle(const char* name);

class System {
public:
    virtual ~System() = default;
    // Runs the function and then applies its deferred commands. Returns the function's boolean
    // result for run conditions, true otherwise.
    virtual bool run(World& world) = 0;
    SystemMeta meta;
};

template <class F>
class FunctionSystem final : public System {
    using Traits = detail::fn_traits<std::remove_pointer_t<std::decay_t<F>>>;
    using Args = typename Traits::args;
    template <class Tuple>
    struct states_of;
    template <class... A>
    struct states_of<std::tuple<A...>> {
        using type = std::tuple<typename SystemParam<detail::param_key<A>>::State...>;
    };

public:
    FunctionSystem(F f, std::string name) : f_(std::move(f)) { meta.name = std::move(name); }

    bool run(World& world) override {
        meta.this_run = world.increment_change_tick();
        bool result = call(world, std::make_index_sequence<std::tuple_size_v<Args>>{});
        meta.last_run = meta.this_run;
        apply(world, std::make_index_sequence<std::tuple_size_v<Args>>{});
        return result;
    }

private:
    template <std::size_t... I>
    bool call(World& world, std::index_sequence<I...>) {
        if constexpr (std::is_same_v<typename Traits::result, bool>)
            return f_(SystemParam<detail::param_key<std::tuple_element_t<I, Args>>>::fetch(world, std::get<I>(states_), meta)...);
        else {
            f_(SystemParam<detail::param_key<std::tuple_element_t<I, Args>>>::fetch(world, std::get<I>(states_), meta)...);
            return true;
        }
    }
    template <std::size_t... I>
    void apply(World& world, std::index_sequence<I...>) {
        (apply_one<detail::param_key<std::tuple_element_t<I, Args>>>(world, std::get<I>(states_)), ...);
    }
    template <class P, class S>
    static void apply_one(World& world, S& state) {
        if constexpr (detail::has_apply<P>::value) SystemParam<P>::apply(world, state);
    }

    F f_;
    typename states_of<Args>::type states_{};
};

using SystemFactory = std::function<std::unique_ptr<System>()>;

template <class F>
SystemFactory system_factory(F f, std::string name) {
    return [f, name]() -> std::unique_ptr<System> { return std::make_unique<FunctionSystem<F>>(f, name); };
}

// ---- configuration: chains, run conditions and ordering ----

struct SystemConfig {
    SystemFactory make;
    SystemKey key;
    std::string name;
    std::vector<SystemFactory> conditions;
    std::vector<SystemKey> after;
    std::vector<SystemKey> before;
};

class SystemConfigs {
public:
    std::vector<SystemConfig> systems;
    bool chained = false;

    // The condition is checked right before each of these systems runs.
    template <class C>
    SystemConfigs run_if(C condition) && {
        for (auto& s : systems) s.conditions.push_back(system_factory(condition, "run condition of " + s.name));
        return std::move(*this);
    }
    template <class G>
    SystemConfigs after(G other) && {
        for (auto& s : systems) s.after.push_back(system_key(other));
        return std::move(*this);
    }
    template <class G>
    SystemConfigs before(G other) && {
        for (auto& s : systems) s.before.push_back(system_key(other));
        return std::move(*this);
    }
};

template <class F>
std::string system_name(const F&) {
    return demangle(typeid(F).name());
}

template <class S>
SystemConfigs into_configs(S s) {
    if constexpr (std::is_same_v<std::decay_t<S>, SystemConfigs>) {
        return s;
    } else {
        SystemConfigs c;
        c.systems.push_back(SystemConfig{system_factory(s, system_name(s)), system_key(s), system_name(s), {}, {}, {}});
        return c;
    }
}

// Names a single system with a readable name (used in errors) and lets it take conditions/order.
template <class F>
SystemConfigs named(F f, std::string name) {
    SystemConfigs c = into_configs(f);
    c.systems.front().name = name;
    c.systems.front().make = system_factory(f, name);
    return c;
}

// Runs the systems one after the other, in the given order; each sees its predecessors' commands.
template <class... S>
SystemConfigs chain(S... systems) {
    SystemConfigs c;
    (
        [&] {
            SystemConfigs part = into_configs(systems);
            for (auto& s : part.systems) c.systems.push_back(std::move(s));
        }(),
        ...);
    c.chained = true;
    return c;
}

// Several systems as one collection that takes run conditions and ordering together, with no order
// among them beyond registration order.
template <class... S>
SystemConfigs group(S... systems) {
    SystemConfigs c = chain(std::move(systems)...);
    c.chained = false;
    return c;
}

// ---- common run conditions ----

template <class T>
auto resource_exists() {
    return [](World& w) { return w.has_resource<T>(); };
}

template <class T>
auto resource_changed() {
    return [](Option<Res<T>> r) { return r && r.is_changed(); };
}

}  // namespace engine
