// The real client, assembled as the program assembles it, with its settings in a configuration
// folder of its own and its peer socket the tests' scripted one: for the tests and benchmarks
// that drive it frame by frame on a display.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "engine/ecs.hpp"
#include "fake_peer_socket.hpp"
#include "main.hpp"
#include "net/client.hpp"

namespace test_support {

// The config.toml of a 1280 × 720 window at `quality`, silent, with the player's name when given.
inline std::string client_config(const std::string& quality, const std::string& player_name = "") {
    return (player_name.empty() ? "" : "player_name = \"" + player_name + "\"\n") + "quality = \"" + quality +
           "\"\nvolume = 0.0\n[window]\nwidth = 1280\nheight = 720\nmode = \"Windowed\"\n";
}

// Writes `config` into `config_home` and assembles the client there, its window in the top left
// corner of the screen, every peer socket it opens one on `socket`.
inline void assemble_scripted_client(engine::App& app, const std::shared_ptr<FakeSocketState>& socket,
                                     const std::filesystem::path& config_home, const std::string& config) {
    std::filesystem::create_directories(config_home / "pellwick");
    std::ofstream(config_home / "pellwick" / "config.toml") << config;
    setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
    app.insert_resource(net::ClientSocketOpener{[socket](engine::net::PeerSocketSettings) {
        return std::unique_ptr<engine::net::PeerSocket>(std::make_unique<FakePeerSocket>(socket));
    }});
    Cli cli;
    cli.window_x = 0;
    cli.window_y = 0;
    assemble_client_app(app, cli);
}

}  // namespace test_support
