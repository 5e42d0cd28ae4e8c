#include "engine/plugins.hpp"

#include <thread>

namespace engine {

void TaskPoolPlugin::build(App& app) const {
    if (!app.world().has_resource<IoTaskPool>())
        app.insert_resource(IoTaskPool{std::make_shared<TaskPool>(default_io_threads())});
}

void ScheduleRunnerPlugin::build(App& app) const {
    if (run_once) {
        app.set_runner([](App& a) {
            a.update();
            return a.should_exit().value_or(AppExit::success());
        });
        return;
    }
    app.set_runner([wait = wait](App& a) {
        for (;;) {
            auto start = std::chrono::steady_clock::now();
            a.update();
            if (auto exit = a.should_exit()) return *exit;
            if (wait.count() > 0) std::this_thread::sleep_until(start + wait);
        }
    });
}

void MinimalPlugins::build(App& app) const {
    app.add_plugins(TaskPoolPlugin{}, FrameCountPlugin{}, TimePlugin{}, runner);
}

}  // namespace engine
