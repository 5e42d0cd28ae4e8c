/*
 * Advances Time in the First schedule, by a fixed manual step or by the measured time since the
 * last pass, and counts frames in Last.
 */
#include "engine/time.hpp"

namespace engine {

namespace {

struct TimeClock {
    std::optional<std::chrono::steady_clock::time_point> last;
};

void update_time(ResMut<Time> time, Option<Res<TimeUpdateStrategy>> strategy, Local<TimeClock> clock) {
    auto now = std::chrono::steady_clock::now();
    if (strategy && strategy->manual_step) {
        time->advance_by(*strategy->manual_step);
    } else {
        // The first pass has no previous pass to measure against: its step is zero.
        Duration step = clock->last ? std::chrono::duration_cast<Duration>(now - *clock->last) : Duration{0};
        time->advance_by(step);
    }
    // Recorded in manual mode too, so switching back to measured time does not add the whole
    // manual period as one step.
    clock->last = now;
}

void count_frames(ResMut<FrameCount> frames) { frames->value += 1; }

}  // namespace

void TimePlugin::build(App& app) const {
    app.init_resource<Time>();
    app.add_systems(First, update_time);
}

void FrameCountPlugin::build(App& app) const {
    app.init_resource<FrameCount>();
    app.add_systems(Last, count_frames);
}

}  // namespace engine
