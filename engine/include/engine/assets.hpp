#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/app.hpp"

namespace engine {

using AssetId = std::uint64_t;

namespace detail {
// Ids whose last strong handle went away, waiting for their store to free them. Shared between
// the store and its handles, which may be dropped on any thread.
struct DropQueue {
    std::mutex mutex;
    std::vector<AssetId> dropped;
};

struct HandleCore {
    HandleCore(AssetId id, std::weak_ptr<DropQueue> drops) : id(id), drops(std::move(drops)) {}
    HandleCore(const HandleCore&) = delete;
    HandleCore& operator=(const HandleCore&) = delete;
    AssetId id;
    std::weak_ptr<DropQueue> drops;
    ~HandleCore() {
        if (auto q = drops.lock()) {
            std::lock_guard lock(q->mutex);
            q->dropped.push_back(id);
        }
    }
};
}  // namespace detail

// A reference-counted reference to an asset of type T. The asset lives while a handle to it
// exists; a handle may be held before its asset has finished loading. A default handle is empty.
template <class T>
class Handle {
public:
    Handle() = default;
    bool valid() const { return core_ != nullptr; }
    explicit operator bool() const { return valid(); }
    AssetId id() const { return core_ ? core_->id : 0; }
    friend bool operator==(const Handle& a, const Handle& b) { return a.id() == b.id(); }

private:
    template <class>
    friend class Assets;
    explicit Handle(std::shared_ptr<detail::HandleCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::HandleCore> core_;
};

template <class T>
struct AssetEvent {
    enum class Kind : std::uint8_t { Added, Modified, Removed } kind;
    AssetId id;
};

// The store of every asset of type T.
template <class T>
class Assets {
public:
    Assets() : drops_(std::make_shared<detail::DropQueue>()) {}

    // A handle for an asset that arrives later (through insert); usable at once.
    Handle<T> reserve_handle() {
        AssetId id = next_id_++;
        return Handle<T>(std::make_shared<detail::HandleCore>(id, drops_));
    }

    Handle<T> add(T asset) {
        Handle<T> h = reserve_handle();
        insert(h, std::move(asset));
        return h;
    }

    // Puts the asset behind a handle, replacing what was there.
    void insert(const Handle<T>& handle, T asset) {
        bool existed = assets_.contains(handle.id());
        assets_.insert_or_assign(handle.id(), std::move(asset));
        pending_events_.push_back({existed ? AssetEvent<T>::Kind::Modified : AssetEvent<T>::Kind::Added, handle.id()});
    }

    const T* get(const Handle<T>& h) const { return get(h.id()); }
    const T* get(AssetId id) const {
        auto it = assets_.find(id);
        return it == assets_.end() ? nullptr : &it->second;
    }
    // Mutable access counts as a modification.
    T* get_mut(const Handle<T>& h) {
        auto it = assets_.find(h.id());
        if (it == assets_.end()) return nullptr;
        pending_events_.push_back({AssetEvent<T>::Kind::Modified, h.id()});
        return &it->second;
    }
    bool contains(const Handle<T>& h) const { return assets_.contains(h.id()); }
    std::size_t size() const { return assets_.size(); }

    template <class F>
    void for_each(F&& f) const {
        for (const auto& [id, asset] : assets_) f(id, asset);
    }

    // Frees the assets whose last handle is gone and returns the events since the last call.
    std::vector<AssetEvent<T>> maintain() {
        std::vector<AssetId> dropped;
        {
            std::lock_guard lock(drops_->mutex);
            dropped.swap(drops_->dropped);
        }
        for (AssetId id : dropped)
            if (assets_.erase(id)) pending_events_.push_back({AssetEvent<T>::Kind::Removed, id});
        return std::exchange(pending_events_, {});
    }

private:
    std::unordered_map<AssetId, T> assets_;
    std::shared_ptr<detail::DropQueue> drops_;
    std::vector<AssetEvent<T>> pending_events_;
    AssetId next_id_ = 1;
};

// Registers the store for T and the per-pass upkeep that frees unused assets and publishes
// AssetEvent<T>.
template <class T>
void init_asset(App& app) {
    if (app.world().has_resource<Assets<T>>()) return;
    app.init_resource<Assets<T>>();
    app.add_event<AssetEvent<T>>();
    app.add_systems(PostUpdate, named(
                                    [](ResMut<Assets<T>> assets, EventWriter<AssetEvent<T>> events) {
                                        for (const auto& e : assets->maintain()) events.send(e);
                                    },
                                    "maintain assets"));
}

}  // namespace engine

template <class T>
struct std::hash<engine::Handle<T>> {
    std::size_t operator()(const engine::Handle<T>& h) const noexcept { return std::hash<engine::AssetId>{}(h.id()); }
};
