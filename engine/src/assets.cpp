/*
 * Loads asset files on a task pool and hands the results to the world from a PreUpdate system.
 * AssetServer::open finds or creates the shared record of a path, begin_load queues the reading
 * and decoding, and apply_finished_loads inserts what was made and settles the record's state. The
 * shared mutex guards the tables of files, loaders, ids and pending loads, while each file's own
 * mutex guards its result. Where both are held, the shared one is taken first.
 */
#include "engine/assets.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

#include "engine/log.hpp"
#include "engine/plugins.hpp"

namespace engine {

namespace {

// A path's folder and file names; "/" and "\" both separate, empty names are dropped.
std::vector<std::string_view> components(std::string_view path) {
    // The loop runs one step past the end so that the last name is closed too: "/a//b\c" gives a,
    // b, c. The views point into path, which must outlive them.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            if (i > start) out.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// Looks at the last name only: "Level.PNG" gives "png", "a.tar.gz" gives "gz" and "maps.v2/readme"
// gives nothing. The cast is needed because tolower is undefined for negative char values.
std::string lower_extension(std::string_view path) {
    auto names = components(path);
    if (names.empty()) return {};
    std::string_view name = names.back();
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string ext(name.substr(dot + 1));
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

}  // namespace

// ---- readers ----

std::optional<std::vector<std::uint8_t>> FileAssetReader::read(std::string_view path) const {
    std::filesystem::path full = root_;
    // Names are appended one by one because appending a path with a leading slash would replace
    // root_ altogether.
    for (std::string_view name : components(path)) full /= std::string(name);
    // With an error code the check returns false instead of throwing, so a missing file and a
    // folder both end as nullopt.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(full, ec)) return std::nullopt;
    std::ifstream in(full, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

const EmbeddedFile* EmbeddedAssetReader::find(std::string_view path) const {
    // Comparing name by name lets "a\b" match an embedded "a/b". Case matters, and the first match
    // wins.
    auto wanted = components(path);
    for (const EmbeddedFile& file : files_)
        if (components(file.path) == wanted) return &file;
    return nullptr;
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssetReader::read(std::string_view path) const {
    const EmbeddedFile* file = find(path);
    if (!file) return std::nullopt;
    return std::vector<std::uint8_t>(file->bytes.begin(), file->bytes.end());
}

namespace {
// Holds the reader factory as a resource until AssetPlugin::build calls it; without one, the
// plugin reads from file_root.
struct DefaultAssetSource {
    std::function<std::unique_ptr<AssetReader>()> make_reader;
};
}  // namespace

void register_default_asset_source(App& app, std::function<std::unique_ptr<AssetReader>()> make_reader) {
    // The plugin picks its reader once, while it is built, so a source registered later would be
    // ignored silently.
    if (app.world().has_resource<AssetServer>())
        throw std::logic_error("the default asset source must be registered before AssetPlugin is built");
    app.insert_resource(DefaultAssetSource{std::move(make_reader)});
}

// ---- the server ----

AssetServer::AssetServer(std::shared_ptr<const AssetReader> reader, std::shared_ptr<detail::AssetStores> stores,
                         std::shared_ptr<TaskPool> pool)
    : reader_(std::move(reader)), stores_(std::move(stores)), pool_(std::move(pool)),
      shared_(std::make_shared<Shared>()) {}

// Splits at the first '#': "ship.gltf#hull" is file "ship.gltf" with label "hull", and without '#'
// the label is empty. Files are keyed by the text as given, so "a//b" and "a/b" get separate
// records. A file that is still loading is shared with start false, so one read serves all its
// requests.
AssetServer::Opened AssetServer::open(std::string_view path) const {
    std::string file_path(path), label;
    if (auto hash = path.find('#'); hash != std::string_view::npos) {
        file_path = std::string(path.substr(0, hash));
        label = std::string(path.substr(hash + 1));
    }
    // Held to the end, so that two simultaneous requests for a new path cannot both find no record
    // and start two loads.
    std::lock_guard lock(shared_->mutex);
    auto& file = shared_->files[file_path];
    bool start = false;
    if (!file) {
        start = true;
    } else if (file->state != LoadState::Loading) {
        // Loaded or failed before: serve a live handle again, else read the file anew (its
        // assets may have been freed since).
        std::lock_guard file_lock(file->mutex);
        auto it = file->slots.find(label);
        start = it == file->slots.end() || it->second.core.expired();
    }
    // A new record replaces the old one rather than resetting it: ids in by_asset that point to
    // the old record keep its state and list of assets.
    if (start) file = std::make_shared<detail::LoadingFile>(file_path);
    return Opened{file, label, start};
}

// Ties an id to its file ahead of the result, so that load_state finds the record instead of
// answering NotLoaded.
void AssetServer::remember(TypeKey type, AssetId id, const std::shared_ptr<detail::LoadingFile>& file) const {
    std::lock_guard lock(shared_->mutex);
    shared_->by_asset[{type, id}] = file;
}

void AssetServer::add_loader(std::string_view extension, ErasedLoader loader) const {
    // Lowercased to match lower_extension, which also leaves out the dot: register "png", not
    // ".png". A second loader for an extension replaces the first.
    std::string ext(extension);
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::lock_guard lock(shared_->mutex);
    shared_->loaders[ext] = std::move(loader);
}

void AssetServer::begin_load(const std::shared_ptr<detail::LoadingFile>& file) const {
    ErasedLoader loader;
    {
        std::lock_guard lock(shared_->mutex);
        auto it = shared_->loaders.find(lower_extension(file->path));
        if (it != shared_->loaders.end()) loader = it->second;
    }
    Task<Outcome> task;
    if (!loader) {
        // A missing loader becomes an already finished task, so this failure takes the same route
        // as the others: apply_finished_loads sets the state and logs it.
        std::promise<Outcome> failed;
        failed.set_value(Outcome{{}, "no loader for the extension of " + file->path});
        task = Task<Outcome>(failed.get_future());
    } else {
        // The captures are copies, which keep the file record, reader and stores alive until the
        // task ends. The task does not touch the World; made assets wait in the outcome.
        task = pool_->spawn([file, loader, reader = reader_, stores = stores_] {
            Outcome outcome;
            auto bytes = reader->read(file->path);
            if (!bytes) {
                outcome.error = "not found";
                return outcome;
            }
            LoadContext context(file, stores, reader, &outcome.made);
            try {
                loader(*bytes, context);
            } catch (const std::exception& e) {
                // Drops what the loader made before it threw, so a failed file adds nothing to the
                // world.
                outcome.made.clear();
                outcome.error = e.what();
            }
            return outcome;
        });
    }
    std::lock_guard lock(shared_->mutex);
    shared_->pending.push_back(Pending{file, std::move(task)});
}

void AssetServer::apply_finished_loads(World& world) const {
    // Finished outcomes are moved out under the lock and applied after it is released, because the
    // loop below takes the same mutex again.
    std::vector<std::pair<std::shared_ptr<detail::LoadingFile>, Outcome>> done;
    {
        std::lock_guard lock(shared_->mutex);
        auto& pending = shared_->pending;
        for (auto it = pending.begin(); it != pending.end();) {
            if (auto outcome = it->task.poll()) {
                done.emplace_back(it->file, std::move(*outcome));
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& [file, outcome] : done) {
        std::vector<std::pair<TypeKey, AssetId>> made;
        for (auto& asset : outcome.made) {
            asset.insert(world);
            made.emplace_back(asset.type, asset.id);
        }
        {
            std::lock_guard lock(shared_->mutex);
            for (const auto& key : made) shared_->by_asset[key] = file;
        }
        // The state changes last, so whoever sees Loaded can already find the assets in the world
        // and their ids in by_asset.
        std::lock_guard lock(file->mutex);
        file->made = std::move(made);
        file->state = outcome.error ? LoadState::Failed : LoadState::Loaded;
        if (outcome.error) log_warn("engine::assets", "Failed to load asset '{}': {}", file->path, *outcome.error);
    }
}

LoadState AssetServer::load_state(TypeKey type, AssetId id) const {
    std::shared_ptr<detail::LoadingFile> file;
    {
        // The record is copied out so that the shared mutex is released before the file's own is
        // taken.
        std::lock_guard lock(shared_->mutex);
        auto it = shared_->by_asset.find({type, id});
        if (it == shared_->by_asset.end()) return LoadState::NotLoaded;
        file = it->second;
    }
    std::lock_guard lock(file->mutex);
    if (file->state != LoadState::Loaded) return file->state;
    // A label or type that the file did not make never arrives.
    bool made = std::find(file->made.begin(), file->made.end(), std::pair{type, id}) != file->made.end();
    return made ? LoadState::Loaded : LoadState::Failed;
}

// A finished load still counts until apply_finished_loads collects it.
std::size_t AssetServer::pending_loads() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->pending.size();
}

void AssetPlugin::build(App& app) const {
    app.add_plugins(TaskPoolPlugin{});
    std::shared_ptr<const AssetReader> reader;
    if (auto* source = app.world().resource<DefaultAssetSource>())
        reader = source->make_reader();
    else
        reader = std::make_shared<FileAssetReader>(file_root);
    // Keeps a registry that already exists, so the server shares its stores with asset types
    // registered earlier.
    auto& registry = app.world().init_resource<AssetTypeRegistry>();
    app.insert_resource(AssetServer(std::move(reader), registry.stores, app.world().resource<IoTaskPool>()->pool));
    // PreUpdate comes before StateTransition and Update, so systems there see newly applied assets
    // in the same pass.
    app.add_systems(PreUpdate, named([](World& world) { world.resource<AssetServer>()->apply_finished_loads(world); },
                                     "apply finished asset loads"));
}

}  // namespace engine
