// The token bucket behind the server's rates: what one peer may send, have relayed to another, and
// how fast one address may open connections.
#pragma once

#include <algorithm>
#include <chrono>

namespace signaling {

// Keeps a rate as the time at which its allowance is whole again (a token bucket): `per_second`
// on average, `burst` at once after a quiet spell.
struct Allowance {
    std::chrono::steady_clock::time_point full_at{};

    // Takes `amount` at `now`; false (and nothing taken) past the rate.
    bool take(std::chrono::steady_clock::time_point now, double amount, double per_second, double burst) {
        using Seconds = std::chrono::duration<double>;
        const auto start = std::max(full_at, now);
        const auto after = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(amount / per_second));
        if (after - now > Seconds(burst / per_second)) return false;
        full_at = after;
        return true;
    }
};

}  // namespace signaling
