#pragma once

namespace engine::net::detail {

// Sends what GLib and the libraries built on it (GStreamer, its SDP and WebRTC libraries, libnice)
// log through the engine's log, one line each, instead of writing it to standard error: their
// warnings and criticals then read like every other line of ours, and follow the log level. Once
// per process, before the WebRTC stack starts.
void route_stack_logs();

}  // namespace engine::net::detail
