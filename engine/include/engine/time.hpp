#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "engine/app.hpp"

namespace engine {

using Duration = std::chrono::nanoseconds;

// Time since the application started and the duration of the last pass. Kept in whole
// nanoseconds; the float views are for motion and accumulation in game code. Code that counts
// down over long spans should compare elapsed() values rather than subtract float steps, which
// stop making progress once a step falls below a float's spacing.
class Time {
public:
    Duration elapsed() const { return elapsed_; }
    Duration delta() const { return delta_; }
    float elapsed_seconds() const { return float(elapsed_seconds_f64()); }
    float delta_seconds() const { return float(std::chrono::duration<double>(delta_).count()); }
    double elapsed_seconds_f64() const { return std::chrono::duration<double>(elapsed_).count(); }

    // Moves time forward by one pass of the given length.
    void advance_by(Duration d) {
        delta_ = d;
        elapsed_ += d;
    }

private:
    Duration elapsed_{0};
    Duration delta_{0};
};

// How the time plugin advances Time each pass: from the system clock (the default), or by a
// fixed step (for tests and deterministic runs).
struct TimeUpdateStrategy {
    std::optional<Duration> manual_step;
    static TimeUpdateStrategy automatic() { return {}; }
    static TimeUpdateStrategy manual(Duration step) { return {step}; }
};

struct TimePlugin {
    void build(App& app) const;
};

// Number of passes completed, wrapping.
struct FrameCount {
    std::uint32_t value = 0;
};

struct FrameCountPlugin {
    void build(App& app) const;
};

}  // namespace engine
