// Which connections the server takes: at most `Limits::max_connections` at once, a share of them
// per address, and new ones from an address no faster than its allowance; past a bound a
// connection is answered with a refusal (a few at a time) or closed unanswered. Also how an address
// is counted (`address_group`) and the cap's default from the descriptors the process may hold.
#include "server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <optional>
#include <string>

#include "allowance.hpp"
#include "log.hpp"
#include "session.hpp"

namespace signaling {

namespace {

// A connection past the cap is answered at once and closed; this many may be in that state at a
// time, and any more are closed without an answer.
constexpr std::size_t MAX_REFUSING = 64;
// Refusals of one address's connections past its cap are logged at most this often.
constexpr std::chrono::seconds ADDRESS_REFUSAL_LOG_PERIOD{10};
// The cap's default, and how many descriptors of its own the server keeps out of it.
constexpr std::size_t DEFAULT_MAX_CONNECTIONS = 1024;

// Addresses whose connection allowance is not whole, at most: past it, connections from new
// addresses wait until some allowances are whole again (a burst from that many machines at once).
constexpr std::size_t MAX_CONNECTION_ALLOWANCES = 65'536;

}  // namespace

std::string address_group(const asio::ip::address& address) {
    if (!address.is_v6()) return address.to_string();
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

std::size_t default_max_connections(std::uint64_t descriptor_limit) {
    if (descriptor_limit < 4) return DEFAULT_MAX_CONNECTIONS;  // unknown: getrlimit failed
    return static_cast<std::size_t>(std::min<std::uint64_t>(DEFAULT_MAX_CONNECTIONS, descriptor_limit / 2));
}

std::uint64_t raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

void Server::accepted(tcp::socket socket) {
    auto expired = [](const std::weak_ptr<Session>& s) { return s.expired(); };
    std::erase_if(sessions_, expired);
    beast::error_code ec;
    const asio::ip::address address = socket.remote_endpoint(ec).address();
    const std::string group = address_group(address);
    const auto now = Clock::now();
    std::optional<http::status> refusal;
    std::string why;
    if (sessions_.size() >= limits_.max_connections) {
        refusal = http::status::service_unavailable;
    } else if (limits_.max_connections_per_address > 0 &&
               std::size_t(std::count_if(sessions_.begin(), sessions_.end(), [&](const std::weak_ptr<Session>& weak) {
                   const auto session = weak.lock();
                   return session && session->group() == group;
               })) >= limits_.max_connections_per_address) {
        // One machine cannot take every place: the others still get in.
        refusal = http::status::too_many_requests;
        why = "it holds " + std::to_string(limits_.max_connections_per_address) + " connections already";
    } else if (!take_connection_allowance(group, now)) {
        refusal = http::status::too_many_requests;
        why = "it opened more than " + std::to_string(limits_.connection_burst) + " connections in a row";
    }
    if (!why.empty() && now - last_address_refusal_log_ >= ADDRESS_REFUSAL_LOG_PERIOD) {
        last_address_refusal_log_ = now;
        log_line("connection from " + address.to_string() + " refused: " + why);
    }
    if (!refusal) {
        auto session = std::make_shared<Session>(std::move(socket), *this, address);
        sessions_.push_back(session);
        session->start();
        return;
    }
    std::erase_if(refusing_, expired);
    if (refusing_.size() < MAX_REFUSING) {
        // Answered once its request is read, so that the client learns why.
        auto session = std::make_shared<Session>(std::move(socket), *this, address, refusal);
        refusing_.push_back(session);
        session->start();
        return;
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

bool Server::take_connection_allowance(const std::string& group, Clock::time_point now) {
    if (limits_.connection_interval.count() == 0) return true;
    // An address whose allowance is whole again is as good as one never seen: its entry goes, which
    // keeps the table as small as the addresses that were busy lately.
    if (connection_allowances_.size() >= MAX_CONNECTION_ALLOWANCES) {
        std::erase_if(connection_allowances_, [&](const auto& entry) { return entry.second <= now; });
        if (connection_allowances_.size() >= MAX_CONNECTION_ALLOWANCES) return false;
    }
    auto [it, added] = connection_allowances_.try_emplace(group, now);
    Allowance allowance{it->second};
    const double per_second = 1'000.0 / double(limits_.connection_interval.count());
    if (!allowance.take(now, 1.0, per_second, double(limits_.connection_burst))) return false;
    it->second = allowance.full_at;
    return true;
}

}  // namespace signaling
