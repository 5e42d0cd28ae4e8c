#pragma once

// The program: the command line decides between the windowed client and the headless host, and
// this is where each is assembled from the game's parts.
#include "engine/ecs.hpp"
#include "shell/cli.hpp"

// Everything of the client up to running it: configuration, window, start resources, initial
// state, plugins and systems.
void assemble_client_app(engine::App& app, Cli cli);
// Assembles the client and runs it until it stops.
void build_client_app(Cli cli);

// The process: parses the command line and runs the client or the host. Returns the exit status.
int pellwick_main(int argc, const char* const* argv);
