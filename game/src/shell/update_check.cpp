/*
 * Asks the configured host at startup for a small JSON manifest and reports whether it names a
 * newer version than this program's. UpdateCheckTask runs the request on a worker thread:
 * fetch_latest_version downloads the body with libcurl, and newer_version_in_manifest parses and
 * compares it. On the game's side, poll_update_check takes the result, writes it to UpdateStatus
 * and removes the task. Whatever goes wrong on the way ends as "no update". A shared atomic flag
 * lets the owner of the task stop a running transfer.
 */
#include "shell/update_check.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

namespace {

bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// Gives at least one part, and keeps empty ones: "1..2" becomes "1", "" and "2", and empty text
// becomes one empty part. The callers rely on this to reject stray dots, since is_identifier and
// parse_number refuse an empty part. The parts are views into the caller's text.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        s.remove_prefix(dot + 1);
    }
}

// A number of the version core: digits without a leading zero, within 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view s) {
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        std::uint64_t digit = std::uint64_t(c - '0');
        // Tested before multiplying, so that the value cannot wrap. With 1844674407370955161 read
        // so far, a next digit of 5 gives exactly UINT64_MAX and passes, while 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Digit strings of any length by value: fewer significant digits is smaller.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    // For a string of zeros only, the search finds nothing and min() removes the whole string, so
    // "0" and "000" both become empty and compare equal. After this, strings of equal length
    // compare by value when compared as text.
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
}

// Identifier lists, shared by the pre-release part and the build metadata: numeric identifiers
// rank below the others and compare by value, the others in ASCII order, and a longer list ranks
// above its own prefix.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                         bool leading_zeros_rank_above) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        bool a_num = is_digits(a[i]), b_num = is_digits(b[i]);
        std::strong_ordering order = std::strong_ordering::equal;
        if (a_num && b_num) {
            order = compare_numeric(a[i], b[i]);
            // Equal values: only build metadata can still differ, in its leading zeros.
            if (order == 0 && leading_zeros_rank_above) order = a[i].size() <=> b[i].size();
        } else if (a_num != b_num) {
            order = a_num ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            order = a[i].compare(b[i]) <=> 0;
        }
        if (order != 0) return order;
    }
    return a.size() <=> b.size();
}

// Manifests are small objects; anything nested this deep is not one.
constexpr int MAX_JSON_NESTING = 128;
// Thrown by the parse callback to stop at once; returning false there would only discard the value
// and go on parsing.
struct TooDeep {};

struct Download {
    std::string body;
    bool too_long = false;
};

// libcurl calls this for each piece of the body. The size is checked before appending, so the body
// never grows past MAX_MANIFEST_BYTES, even when the server announced no length.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* download = static_cast<Download*>(user);
    std::size_t n = size * count;
    if (download->body.size() + n > MAX_MANIFEST_BYTES) {
        download->too_long = true;
        return 0;  // ends the transfer with an error
    }
    download->body.append(data, n);
    return n;
}

// libcurl calls this repeatedly during a transfer, and a nonzero result makes curl_easy_perform
// fail. Cancelling therefore takes effect at the next call, not at the moment the flag is set.
int check_cancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

}  // namespace

// Joins with exactly one slash however the two sides are written: "base//" and "/latest.json" give
// "base/latest.json".
std::string update_host_address(const UpdateHost& host, std::string_view path) {
    std::string base = host.url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return base + "/" + std::string(path);
}

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer version;
    std::string_view rest = text;
    // The build metadata is cut off first because it may itself contain hyphens: "1.0.0+a-b" has
    // no pre-release. The pre-release then starts at the first hyphen left, so "1.0.0-x-y" has the
    // single identifier "x-y".
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        for (std::string_view id : split_dots(rest.substr(plus + 1))) {
            if (!is_identifier(id)) return std::nullopt;
            version.build.emplace_back(id);
        }
        rest = rest.substr(0, plus);
    }
    if (auto minus = rest.find('-'); minus != std::string_view::npos) {
        for (std::string_view id : split_dots(rest.substr(minus + 1))) {
            // Numeric pre-release identifiers may not have leading zeros: "01" is refused, while
            // "0" and "0a" pass. Build metadata above has no such rule.
            if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
            version.pre_release.emplace_back(id);
        }
        rest = rest.substr(0, minus);
    }
    auto core = split_dots(rest);
    if (core.size() != 3) return std::nullopt;
    auto major = parse_number(core[0]), minor = parse_number(core[1]), patch = parse_number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

// Unlike SemVer precedence, this also orders by build metadata, so that two different versions do
// not compare equal: 1.0.0 < 1.0.0+1 < 1.0.0+01.
std::strong_ordering compare_versions(const SemVer& a, const SemVer& b) {
    if (auto o = a.major <=> b.major; o != 0) return o;
    if (auto o = a.minor <=> b.minor; o != 0) return o;
    if (auto o = a.patch <=> b.patch; o != 0) return o;
    // A release ranks above its pre-releases.
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto o = compare_identifiers(a.pre_release, b.pre_release, false); o != 0) return o;
    if (a.build.empty() != b.build.empty())
        return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    return compare_identifiers(a.build, b.build, true);
}

std::optional<std::string> newer_version_in_manifest(std::string_view body) {
    using json = nlohmann::json;
    if (body.size() > MAX_MANIFEST_BYTES) return std::nullopt;
    json manifest;
    try {
        // The root value has depth 0, so 128 nested levels are accepted and the 129th throws.
        manifest = json::parse(body, [](int depth, json::parse_event_t event, json&) {
            if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
                depth >= MAX_JSON_NESTING)
                throw TooDeep{};
            return true;
        });
    } catch (const json::exception&) {
        return std::nullopt;
    } catch (const TooDeep&) {
        return std::nullopt;
    }
    if (!manifest.is_object()) return std::nullopt;
    auto field = manifest.find("version");
    if (field == manifest.end() || !field->is_string()) return std::nullopt;
    const std::string& text = field->get_ref<const std::string&>();
    auto received = parse_semver(text);
    auto own = parse_semver(OWN_VERSION);
    // An equal or older version counts as no update, as does a version on either side that does
    // not parse.
    if (!received || !own || compare_versions(*received, *own) <= 0) return std::nullopt;
    return text;
}

std::optional<std::string> fetch_latest_version(const std::string& host_url, const std::atomic<bool>& cancel,
                                                const FetchLimits& limits) {
    // libcurl's global setup must be done once, before the first handle is made; call_once holds
    // also when several checks run on different threads.
    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    // Plain HTTP only for a host configured so (a test rig), and never reached by a redirect from
    // an HTTPS host.
    const char* protocols = host_url.starts_with("https://") ? "https"
                            : host_url.starts_with("http://") ? "http,https"
                                                              : nullptr;
    // Any other scheme, or an address without one, ends here before a request is made. The prefix
    // test is case-sensitive.
    if (!protocols) return std::nullopt;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) return std::nullopt;
    CURL* curl = handle.get();
    std::string url = update_host_address(UpdateHost{host_url}, "/latest.json");
    Download download;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);  // statuses of 400 and above
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);      // we are not on the main thread
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(limits.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(limits.total_timeout.count()));
    // Refuses a body whose announced length is too large before downloading it; collect_body
    // enforces the same limit on the bytes that arrive.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(MAX_MANIFEST_BYTES));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &download);
    // Progress callbacks are off by default; without this line check_cancel would not be called
    // and the flag would have no effect.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check_cancel);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &cancel);
    if (curl_easy_perform(curl) != CURLE_OK || download.too_long) return std::nullopt;
    return newer_version_in_manifest(download.body);
}

UpdateCheckTask::UpdateCheckTask(std::string host_url, FetchLimits limits)
    : worker_(std::make_shared<engine::TaskPool>(1)), cancel_(std::make_shared<std::atomic<bool>>(false)) {
    // The closure holds its own reference to the flag, so the flag outlives this object's members
    // for as long as the worker reads it.
    task_ = worker_->spawn([host_url = std::move(host_url), limits, cancel = cancel_]() -> std::optional<std::string> {
        try {
            return fetch_latest_version(host_url, *cancel, limits);
        } catch (...) {
            return std::nullopt;  // a failed check only means that no update is shown
        }
    });
}

UpdateCheckTask& UpdateCheckTask::operator=(UpdateCheckTask&& other) noexcept {
    // Without this test, assigning a task to itself would cancel its own request. The flag is set
    // before the old worker is replaced, since otherwise the wait below could last until the
    // request's timeout. It is null in a task that was moved from.
    if (this != &other) {
        if (cancel_) cancel_->store(true);
        task_ = std::move(other.task_);
        cancel_ = std::move(other.cancel_);
        worker_ = std::move(other.worker_);  // waits for the replaced exchange to give up
    }
    return *this;
}

UpdateCheckTask::~UpdateCheckTask() {
    // The worker is the first member, so it is destroyed (and joined) last, after this.
    if (cancel_) cancel_->store(true);
}

// The outer optional is empty while there is no result to take; the inner one is empty when the
// check found no newer version.
std::optional<std::optional<std::string>> UpdateCheckTask::poll() { return task_.poll(); }

void start_update_check(engine::Commands commands, engine::Res<UpdateHost> host) {
    commands.insert_resource(UpdateCheckTask(host->url));
}

void poll_update_check(engine::Option<engine::ResMut<UpdateCheckTask>> task, engine::ResMut<UpdateStatus> status,
                       engine::Commands commands) {
    // The task is absent once its result has been handled, because the last line removes it; from
    // then on this system does nothing and UpdateStatus keeps the answer.
    if (!task) return;
    auto result = task->poll();
    if (!result) return;
    if (*result)
        status->value = UpdateStatus::Available{std::move(**result)};
    else
        status->value = UpdateStatus::NoUpdate{};
    commands.remove_resource<UpdateCheckTask>();
}

void UpdateCheckPlugin::build(engine::App& app) const {
    app.init_resource<UpdateStatus>();
    // An UpdateHost inserted before this plugin is built wins over the environment variable. An
    // empty variable counts as unset and leaves the default address.
    if (!app.world().has_resource<UpdateHost>()) {
        UpdateHost host;
        if (const char* url = std::getenv(UPDATE_HOST_VARIABLE); url && *url) host.url = url;
        app.insert_resource(std::move(host));
    }
    app.add_systems(engine::Startup, start_update_check);
    app.add_systems(engine::Update, poll_update_check);
}
