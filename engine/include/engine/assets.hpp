#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/app.hpp"
#include "engine/embedded.hpp"
#include "engine/tasks.hpp"

namespace engine {

using AssetId = std::uint64_t;

namespace detail {
// Ids whose last strong handle went away, waiting for their store to free them. Shared between
// the store and its handles, which may be dropped on any thread.
struct DropQueue {
    std::mutex mutex;
    std::vector<AssetId> dropped;
    // Ids are handed out on any thread: asset loaders reserve handles while they run.
    std::atomic<AssetId> next_id{1};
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
struct HandleAccess;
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
    friend struct detail::HandleAccess;
    explicit Handle(std::shared_ptr<detail::HandleCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::HandleCore> core_;
};

namespace detail {
struct HandleAccess {
    template <class T>
    static Handle<T> make(std::shared_ptr<HandleCore> core) {
        return Handle<T>(std::move(core));
    }
    template <class T>
    static const std::shared_ptr<HandleCore>& core(const Handle<T>& handle) {
        return handle.core_;
    }
};

// A new handle of the store that `store` belongs to; safe on any thread.
template <class T>
Handle<T> reserve_handle(const std::shared_ptr<DropQueue>& store) {
    AssetId id = store->next_id.fetch_add(1, std::memory_order_relaxed);
    return HandleAccess::make<T>(std::make_shared<HandleCore>(id, store));
}
}  // namespace detail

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
    Handle<T> reserve_handle() { return detail::reserve_handle<T>(drops_); }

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
    // What the store shares with its handles; the asset server reserves handles through it.
    const std::shared_ptr<detail::DropQueue>& shared_state() const { return drops_; }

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
};

// Registers the store for T and the per-pass upkeep that frees unused assets and publishes
// AssetEvent<T>.
namespace detail {
// Every asset store of the application by type, for loaders that make assets of several types.
struct AssetStores {
    std::mutex mutex;
    std::unordered_map<TypeKey, std::shared_ptr<DropQueue>> by_type;
};
}  // namespace detail

// The registered asset types (filled by init_asset; shared with the asset server).
struct AssetTypeRegistry {
    std::shared_ptr<detail::AssetStores> stores = std::make_shared<detail::AssetStores>();
};

template <class T>
void init_asset(App& app) {
    if (app.world().has_resource<Assets<T>>()) return;
    app.init_resource<Assets<T>>();
    {
        auto& registry = app.world().init_resource<AssetTypeRegistry>();
        std::lock_guard lock(registry.stores->mutex);
        registry.stores->by_type[type_key<T>()] = app.world().resource<Assets<T>>()->shared_state();
    }
    app.add_event<AssetEvent<T>>();
    app.add_systems(PostUpdate, named(
                                    [](ResMut<Assets<T>> assets, EventWriter<AssetEvent<T>> events) {
                                        for (const auto& e : assets->maintain()) events.send(e);
                                    },
                                    "maintain assets"));
}


// ---- reading asset files ----

// Where the asset server reads files. Paths are relative to the source's root, with "/" (or "\\")
// between folders; the part after "#" is never passed here.
class AssetReader {
public:
    virtual ~AssetReader() = default;
    // The file's bytes, unchanged; none when there is no such file. Called on I/O threads.
    virtual std::optional<std::vector<std::uint8_t>> read(std::string_view path) const = 0;
};

// Files under a folder on disk.
class FileAssetReader final : public AssetReader {
public:
    explicit FileAssetReader(std::filesystem::path root) : root_(std::move(root)) {}
    std::optional<std::vector<std::uint8_t>> read(std::string_view path) const override;

private:
    std::filesystem::path root_;
};

// Files built into the program. A request matches an entry when both paths have the same folder
// and file names, "/" and "\\" both counting as separators; letter case counts.
class EmbeddedAssetReader final : public AssetReader {
public:
    explicit EmbeddedAssetReader(std::span<const EmbeddedFile> files) : files_(files) {}
    std::optional<std::vector<std::uint8_t>> read(std::string_view path) const override;
    // The entry a request names, if any.
    const EmbeddedFile* find(std::string_view path) const;

private:
    std::span<const EmbeddedFile> files_;
};

// Makes the reader of the default asset source. Registered before AssetPlugin is built, it
// replaces the default (files under "assets/" on disk) and is the only source: nothing else is
// read. Throws std::logic_error once the asset plugin has been built.
void register_default_asset_source(App& app, std::function<std::unique_ptr<AssetReader>()> make_reader);

// ---- loading ----

enum class LoadState : std::uint8_t { NotLoaded, Loading, Loaded, Failed };

// A loader's complaint about the bytes it was given.
struct AssetLoadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace detail {
struct AssetSlot {
    TypeKey type;
    AssetId id;
    std::weak_ptr<HandleCore> core;
};
// One file being loaded or loaded, shared between the server and the loader's thread.
struct LoadingFile {
    explicit LoadingFile(std::string path) : path(std::move(path)) {}
    std::string path;
    std::mutex mutex;
    std::unordered_map<std::string, AssetSlot> slots;  // by label; "" is the file's own asset
    LoadState state = LoadState::Loading;
    std::vector<std::pair<TypeKey, AssetId>> made;  // what the finished load put in the stores
};
struct MadeAsset {
    TypeKey type;
    AssetId id;
    WorldCommand insert;
};

// The handle of a labelled asset of a file: the one already handed out when it is alive, else a
// new one.
template <class T>
Handle<T> slot_handle(LoadingFile& file, const std::string& label, AssetStores& stores) {
    std::lock_guard lock(file.mutex);
    auto it = file.slots.find(label);
    if (it != file.slots.end() && it->second.type == type_key<T>())
        if (auto core = it->second.core.lock()) return HandleAccess::make<T>(std::move(core));
    std::shared_ptr<DropQueue> store;
    {
        std::lock_guard stores_lock(stores.mutex);
        auto s = stores.by_type.find(type_key<T>());
        if (s == stores.by_type.end())
            throw std::logic_error("asset type not registered with init_asset: " + demangle(typeid(T).name()));
        store = s->second;
    }
    Handle<T> handle = reserve_handle<T>(store);
    file.slots[label] = AssetSlot{type_key<T>(), handle.id(), HandleAccess::core(handle)};
    return handle;
}
}  // namespace detail

// What a loader works with while it turns one file's bytes into assets (on an I/O thread).
class LoadContext {
public:
    LoadContext(std::shared_ptr<detail::LoadingFile> file, std::shared_ptr<detail::AssetStores> stores,
                std::shared_ptr<const AssetReader> reader, std::vector<detail::MadeAsset>* made)
        : file_(std::move(file)), stores_(std::move(stores)), reader_(std::move(reader)), made_(made) {}

    // The file's path, without any "#" label.
    const std::string& path() const { return file_->path; }
    // Another file of the same source (a model's separate buffers, say).
    std::optional<std::vector<std::uint8_t>> read(std::string_view path) const { return reader_->read(path); }

    // Adds an asset that a request can name as "path#label"; it reaches its store when the whole
    // file has loaded. The handle can go into other assets of the same file at once.
    template <class U>
    Handle<U> add_labeled_asset(const std::string& label, U asset) {
        Handle<U> handle = detail::slot_handle<U>(*file_, label, *stores_);
        made_->push_back(detail::MadeAsset{type_key<U>(), handle.id(), [handle, a = std::move(asset)](World& w) mutable {
                                               if (auto* store = w.resource<Assets<U>>()) store->insert(handle, std::move(a));
                                           }});
        return handle;
    }

private:
    std::shared_ptr<detail::LoadingFile> file_;
    std::shared_ptr<detail::AssetStores> stores_;
    std::shared_ptr<const AssetReader> reader_;
    std::vector<detail::MadeAsset>* made_;
};

// Turns a file's bytes into its own asset (returned) and any labelled assets (added to the
// context). Throws (AssetLoadError or any std::exception) when the bytes are not such a file.
template <class T>
using AssetLoader = std::function<T(std::span<const std::uint8_t> bytes, LoadContext& context)>;

// Loads assets by path in the background. A handle comes back at once and is usable before its
// asset is there; loading the same path again while a handle to it lives gives the same handle.
// "file.ext#Label" names an asset that loading file.ext makes besides its own (a glTF file's
// "Scene0", say). The loader is chosen by the file's extension.
class AssetServer {
public:
    AssetServer(std::shared_ptr<const AssetReader> reader, std::shared_ptr<detail::AssetStores> stores,
                std::shared_ptr<TaskPool> pool);

    template <class T>
    Handle<T> load(std::string_view path) const {
        auto [file, label, start] = open(path);
        Handle<T> handle = detail::slot_handle<T>(*file, label, *stores_);
        remember(type_key<T>(), handle.id(), file);
        if (start) begin_load(file);
        return handle;
    }

    // Registers the loader of files with these extensions (without the dot, any case); a later
    // registration for the same extension replaces the earlier one.
    template <class T>
    void register_loader(std::initializer_list<std::string_view> extensions, AssetLoader<T> loader) const {
        ErasedLoader erased = [loader = std::move(loader)](std::span<const std::uint8_t> bytes, LoadContext& context) {
            T asset = loader(bytes, context);
            context.add_labeled_asset<T>("", std::move(asset));
        };
        for (std::string_view ext : extensions) add_loader(ext, erased);
    }

    template <class T>
    LoadState load_state(const Handle<T>& handle) const {
        return load_state(type_key<T>(), handle.id());
    }
    LoadState load_state(TypeKey type, AssetId id) const;
    // Files whose load has not been applied yet.
    std::size_t pending_loads() const;

    const AssetReader& reader() const { return *reader_; }

    // Puts finished loads into their stores. AssetPlugin runs it once per pass (PreUpdate).
    void apply_finished_loads(World& world) const;

private:
    using ErasedLoader = std::function<void(std::span<const std::uint8_t>, LoadContext&)>;
    struct Outcome {
        std::vector<detail::MadeAsset> made;
        std::optional<std::string> error;
    };
    struct Pending {
        std::shared_ptr<detail::LoadingFile> file;
        Task<Outcome> task;
    };
    struct Shared {
        std::mutex mutex;
        std::unordered_map<std::string, ErasedLoader> loaders;  // by lower-case extension
        std::unordered_map<std::string, std::shared_ptr<detail::LoadingFile>> files;
        std::map<std::pair<TypeKey, AssetId>, std::shared_ptr<detail::LoadingFile>> by_asset;
        std::vector<Pending> pending;
    };
    struct Opened {
        std::shared_ptr<detail::LoadingFile> file;
        std::string label;
        bool start;
    };

    Opened open(std::string_view path) const;
    void remember(TypeKey type, AssetId id, const std::shared_ptr<detail::LoadingFile>& file) const;
    void begin_load(const std::shared_ptr<detail::LoadingFile>& file) const;
    void add_loader(std::string_view extension, ErasedLoader loader) const;

    std::shared_ptr<const AssetReader> reader_;
    std::shared_ptr<detail::AssetStores> stores_;
    std::shared_ptr<TaskPool> pool_;
    std::shared_ptr<Shared> shared_;
};

// The asset server with the default source (files under `file_root`, unless a default source was
// registered before) and the per-pass step that applies finished loads.
struct AssetPlugin {
    std::string file_root = "assets";
    void build(App& app) const;
};

// Registers a loader with the application's asset server (AssetPlugin must be built first).
template <class T>
void register_asset_loader(App& app, std::initializer_list<std::string_view> extensions, AssetLoader<T> loader) {
    auto* server = app.world().resource<AssetServer>();
    if (!server) throw std::logic_error("register_asset_loader: add AssetPlugin first");
    server->register_loader<T>(extensions, std::move(loader));
}

}  // namespace engine

template <class T>
struct std::hash<engine::Handle<T>> {
    std::size_t operator()(const engine::Handle<T>& h) const noexcept { return std::hash<engine::AssetId>{}(h.id()); }
};
