/*
 * Turns a list of item types into a loop over the entities that satisfy all of them. For each
 * item, QueryItem names a storage to walk, tests an entity and, for data items, fetches a value. A
 * Query picks its candidate list once, in the constructor, preferring the smallest required
 * storage; iteration then tests each candidate against every item and fetches only when the
 * iterator is dereferenced. The order matters: matches() and fetch() of required components use
 * the storage without a null check, relying on the constructor having found it.
 */
#pragma once

#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <vector>

#include "engine/world.hpp"

namespace engine {

// Query filters: they select entities and yield nothing.
template <class T>
struct With {};
template <class T>
struct Without {};
// Components written (or added) since the querying system's previous run.
template <class T>
struct Changed {};
// Components added since the querying system's previous run.
template <class T>
struct Added {};
// Yields whether the entity has T.
template <class T>
struct Has {};

// Filters compare component ticks with last_run; mutable items stamp this_run on what they hand
// out.
struct QueryContext {
    World* world;
    Tick last_run;
    Tick this_run;
};

// How each query item selects and yields. Data items: Entity, const T&, T& (a write: marks the
// component changed), const T* and T* (optional: null when absent), Has<T>.
template <class I>
struct QueryItem;

template <>
struct QueryItem<Entity> {
    static constexpr bool is_data = true;
    using type = Entity;
    static ComponentStorageBase* required(World&, bool&) { return nullptr; }
    static bool matches(const QueryContext&, Entity) { return true; }
    static type fetch(const QueryContext&, Entity e) { return e; }
};

template <class T>
struct QueryItem<const T&> {
    static constexpr bool is_data = true;
    using type = const T&;
    // A null result alone only means "no list to offer", as Entity or Without<T> give. Setting
    // impossible is what makes the whole query empty when T has no storage.
    static ComponentStorageBase* required(World& w, bool& impossible) {
        auto* s = w.find_storage<T>();
        if (!s) impossible = true;
        return s;
    }
    // Dereferences the storage unchecked, so it may run only after required() has found one.
    static bool matches(const QueryContext& c, Entity e) { return c.world->find_storage<T>()->contains(e.index); }
    static type fetch(const QueryContext& c, Entity e) { return *c.world->find_storage<T>()->get(e.index); }
};

template <class T>
struct QueryItem<T&> {
    static constexpr bool is_data = true;
    using type = T&;
    static ComponentStorageBase* required(World& w, bool& impossible) { return QueryItem<const T&>::required(w, impossible); }
    static bool matches(const QueryContext& c, Entity e) { return QueryItem<const T&>::matches(c, e); }
    // Marks on access, not on assignment: a caller that only reads through the T& still makes
    // Changed<T> match later. Use const T& for reading.
    static type fetch(const QueryContext& c, Entity e) {
        auto* s = c.world->find_storage<T>();
        s->mark_changed(e.index, c.this_run);
        return *s->get(e.index);
    }
};

template <class T>
struct QueryItem<const T*> {
    static constexpr bool is_data = true;
    using type = const T*;
    static ComponentStorageBase* required(World&, bool&) { return nullptr; }
    static bool matches(const QueryContext&, Entity) { return true; }
    // Two cases give null: T has no storage at all, or the storage has nothing for this entity.
    static type fetch(const QueryContext& c, Entity e) {
        auto* s = c.world->find_storage<T>();
        return s ? s->get(e.index) : nullptr;
    }
};

template <class T>
struct QueryItem<T*> {
    static constexpr bool is_data = true;
    using type = T*;
    static ComponentStorageBase* required(World&, bool&) { return nullptr; }
    static bool matches(const QueryContext&, Entity) { return true; }
    static type fetch(const QueryContext& c, Entity e) {
        auto* s = c.world->find_storage<T>();
        T* p = s ? s->get(e.index) : nullptr;
        // Only a component that exists is stamped; an entity without T is still yielded, with
        // null.
        if (p) s->mark_changed(e.index, c.this_run);
        return p;
    }
};

template <class T>
struct QueryItem<Has<T>> {
    static constexpr bool is_data = true;
    using type = bool;
    static ComponentStorageBase* required(World&, bool&) { return nullptr; }
    static bool matches(const QueryContext&, Entity) { return true; }
    static type fetch(const QueryContext& c, Entity e) {
        auto* s = c.world->find_storage<T>();
        return s && s->contains(e.index);
    }
};

template <class T>
struct QueryItem<With<T>> {
    // Filters still need a type, because item_tuple names it for both outcomes of its condition.
    static constexpr bool is_data = false;
    using type = void;
    static ComponentStorageBase* required(World& w, bool& impossible) { return QueryItem<const T&>::required(w, impossible); }
    static bool matches(const QueryContext& c, Entity e) { return QueryItem<const T&>::matches(c, e); }
};

template <class T>
struct QueryItem<Without<T>> {
    static constexpr bool is_data = false;
    using type = void;
    static ComponentStorageBase* required(World&, bool&) { return nullptr; }
    // A missing storage counts as a match, since no entity can then have T.
    static bool matches(const QueryContext& c, Entity e) {
        auto* s = c.world->find_storage<T>();
        return !s || !s->contains(e.index);
    }
};

template <class T>
struct QueryItem<Changed<T>> {
    static constexpr bool is_data = false;
    using type = void;
    static ComponentStorageBase* required(World& w, bool& impossible) { return QueryItem<const T&>::required(w, impossible); }
    static bool matches(const QueryContext& c, Entity e) {
        auto* s = c.world->find_storage<T>();
        // The comparison is strict: with last_run 7, a change at tick 8 matches and one at tick 7
        // does not. contains() comes first so that the tick is read only for entities that have T.
        return s->contains(e.index) && s->changed_tick(e.index) > c.last_run;
    }
};

template <class T>
struct QueryItem<Added<T>> {
    static constexpr bool is_data = false;
    using type = void;
    static ComponentStorageBase* required(World& w, bool& impossible) { return QueryItem<const T&>::required(w, impossible); }
    static bool matches(const QueryContext& c, Entity e) {
        auto* s = c.world->find_storage<T>();
        return s->contains(e.index) && s->added_tick(e.index) > c.last_run;
    }
};

namespace detail {
template <class I>
using item_tuple = std::conditional_t<QueryItem<I>::is_data, std::tuple<typename QueryItem<I>::type>, std::tuple<>>;

// Filters contribute empty tuples, which vanish when joined: Entity, const A&, With<B> gives
// std::tuple<Entity, const A&>.
template <class... Items>
using data_tuple = decltype(std::tuple_cat(std::declval<item_tuple<Items>>()...));

template <class Tuple>
struct single_or_tuple {
    using type = Tuple;
};
template <class T>
struct single_or_tuple<std::tuple<T>> {
    using type = T;
};

template <class I>
item_tuple<I> fetch_item(const QueryContext& c, Entity e) {
    if constexpr (QueryItem<I>::is_data)
        return item_tuple<I>(QueryItem<I>::fetch(c, e));
    else
        return {};
}

// A query result that may be missing: a pointer for a single reference, an optional otherwise.
template <class T>
struct maybe {
    using type = std::optional<T>;
};
template <class T>
struct maybe<T&> {
    using type = T*;
};
}  // namespace detail

// Iterates the entities that match every item. With one data item it yields that item itself,
// with several a tuple of them (for structured bindings).
template <class... Items>
class Query {
public:
    using Tuple = detail::data_tuple<Items...>;
    using Item = typename detail::single_or_tuple<Tuple>::type;
    using Maybe = typename detail::maybe<Item>::type;

    explicit Query(QueryContext ctx) : ctx_(ctx) {
        bool impossible = false;
        // Stays null when no item requires a storage, as in Query<Entity, Without<T>>; then every
        // living entity is a candidate.
        const std::vector<Entity>* smallest = nullptr;
        (consider<Items>(smallest, impossible), ...);
        if (impossible)
            candidates_ = &empty_;
        else if (smallest)
            candidates_ = smallest;
        else {
            all_ = ctx_.world->alive_entities();
            candidates_ = &all_;
        }
    }

    class iterator {
    public:
        // Skips at once, so a new iterator stands on a match or at the end.
        iterator(const Query* q, std::size_t pos) : q_(q), pos_(pos) { skip(); }
        Item operator*() const { return q_->make(entity()); }
        Entity entity() const { return (*q_->candidates_)[pos_]; }
        iterator& operator++() {
            ++pos_;
            skip();
            return *this;
        }
        // Compares positions only, so both iterators must come from the same query.
        bool operator==(const iterator& o) const { return pos_ == o.pos_; }

    private:
        // Walks the storage's own entity list, not a copy, unless all_ is in use; that list must
        // not change during the loop.
        void skip() {
            while (pos_ < q_->candidates_->size() && !q_->matches((*q_->candidates_)[pos_])) ++pos_;
        }
        const Query* q_;
        std::size_t pos_;
    };

    iterator begin() const { return iterator(this, 0); }
    iterator end() const { return iterator(this, candidates_->size()); }

    // A query whose required component has no storage yet matches nothing (and its filters
    // could not even be asked).
    bool contains(Entity e) const { return candidates_ != &empty_ && ctx_.world->contains(e) && matches(e); }

    Maybe get(Entity e) const {
        if (!contains(e)) return Maybe{};
        return wrap(make(e));
    }

    // The one matching entity; nothing when there are none or several.
    Maybe single() const {
        // Looks for a second match before fetching, so a mutable component is not marked changed
        // when the answer is nothing.
        auto it = begin();
        if (it == end()) return Maybe{};
        Entity first = it.entity();
        if (++it != end()) return Maybe{};
        return wrap(make(first));
    }

    std::size_t count() const {
        std::size_t n = 0;
        // Never dereferences the iterator, so counting marks nothing as changed.
        for (auto it = begin(); it != end(); ++it) ++n;
        return n;
    }
    bool empty() const { return begin() == end(); }

    std::vector<Entity> entities() const {
        std::vector<Entity> out;
        for (Entity e : *candidates_)
            if (matches(e)) out.push_back(e);
        return out;
    }

private:
    template <class I>
    void consider(const std::vector<Entity>*& smallest, bool& impossible) {
        // On equal sizes the earlier item wins: storages of 500, 20 and 20 entities leave the
        // second as the list to walk.
        if (auto* s = QueryItem<I>::required(*ctx_.world, impossible))
            if (!smallest || s->size() < smallest->size()) smallest = &s->entities();
    }
    // Tests items left to right and stops at the first that fails.
    bool matches(Entity e) const { return (QueryItem<Items>::matches(ctx_, e) && ...); }
    // Expects an entity that already matched. Fetching T& or T* stamps the component, so this
    // const method still has an effect on the world.
    Item make(Entity e) const {
        Tuple t = std::tuple_cat(detail::fetch_item<Items>(ctx_, e)...);
        if constexpr (std::tuple_size_v<Tuple> == 1)
            return std::get<0>(t);
        else
            return t;
    }
    static Maybe wrap(Item item) {
        // For a reference Item, &item is the address of the component itself, not of the
        // parameter, so the pointer outlives this call.
        if constexpr (std::is_reference_v<Item>)
            return &item;
        else
            return Maybe(std::move(item));
    }

    QueryContext ctx_;
    const std::vector<Entity>* candidates_ = nullptr;
    std::vector<Entity> all_;
    // Its address serves as the mark of an impossible query, which contains() checks; an all_ that
    // happens to be empty has a different address.
    static inline const std::vector<Entity> empty_{};
};

}  // namespace engine
