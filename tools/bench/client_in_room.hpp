// The real client in a room at 1280 × 720, for the benchmarks that drive its frames: assembled as
// the program assembles it, with its settings in a configuration folder of its own, and joined
// through the tests' scripted socket (no network) to a room whose host stands in.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "engine/render/render.hpp"
#include "engine/window.hpp"
#include "net/client.hpp"
#include "scripted_client.hpp"
#include "shell/app_state.hpp"
#include "stand_in_host.hpp"

namespace bench {

class ClientInRoom {
public:
    // `avatars` other players stand in view; `quality` is a preset's name as config.toml has it.
    ClientInRoom(const std::string& quality, int avatars)
        : config_home_(std::filesystem::temp_directory_path() / ("pellwick-bench-" + std::to_string(getpid()))) {
        socket->record = false;
        test_support::assemble_scripted_client(app, socket, config_home_, test_support::client_config(quality, "Bench"));
        app.insert_resource(net::ConnectTarget{"ws://127.0.0.1:1/bench"});
        // Every frame is drawn, even one whose picture would be the last one's.
        app.world().resource<engine::WindowFrame>()->skip_unchanged = false;
        app.world().resource<engine::NextState<AppState>>()->set(AppState::Connecting);
        host_ = std::make_unique<test_support::StandInHost>(*socket, avatars);
    }
    ~ClientInRoom() { std::filesystem::remove_all(config_home_); }
    ClientInRoom(const ClientInRoom&) = delete;
    ClientInRoom& operator=(const ClientInRoom&) = delete;

    // One pass as the runner drives it: the picture of one is shown after the next one's
    // simulation, so a pass's time is the frame time the player gets.
    void frame() {
        host_->send_due();
        engine::run_window_pass(app, nullptr);
    }

    // Whether the last pass drew the room: the client is in it and the meadow was drawn (the menu
    // screens draw nothing of the world).
    bool drew_the_room() {
        const auto* state = app.world().resource<engine::State<AppState>>();
        return state && state->get() == AppState::InGame && app.world().resource<engine::RenderStats>()->draw_calls > 0;
    }
    // Says on standard error that the pass `when` drew something else, so there are no figures.
    void say_not_in_the_room(const std::string& quality, const std::string& when) {
        const auto* state = app.world().resource<engine::State<AppState>>();
        fmt::print(stderr, "error: {} {}: the client drew {} ({} draw calls), not the room; no figures\n", quality,
                   when, state && state->get() == AppState::InGame ? "nothing of the room" : "another screen",
                   app.world().resource<engine::RenderStats>()->draw_calls);
    }

    std::shared_ptr<test_support::FakeSocketState> socket = std::make_shared<test_support::FakeSocketState>();
    engine::App app;

private:
    std::filesystem::path config_home_;
    std::unique_ptr<test_support::StandInHost> host_;
};

}  // namespace bench
