// A room as an operator runs it on this machine, for the end-to-end tests that stop, restart or
// cut off its services: the signalling server and a real `pellwick --server` in processes of their
// own, their lines read as they come; and bare websockets into a room from any address of
// 127.0.0.0/8, which the signalling server takes for another machine. The test's target defines
// PELLWICK_EXE and PELLWICK_SIGNALING_EXE.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "../../engine/wait.hpp"
#include "child_process.hpp"
#include "loopback_room_env.hpp"
#include "room_client.hpp"

namespace test_support {

inline double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Bytes as the probe takes them on its command line.
inline std::string hex_of(const std::vector<std::uint8_t>& bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (auto b : bytes) {
        text.push_back(DIGITS[b >> 4]);
        text.push_back(DIGITS[b & 0xF]);
    }
    return text;
}

// A service in a process of its own. Its lines are taken without blocking, so that the players in
// this process keep running meanwhile.
struct Service {
    Service(const std::vector<std::string>& argv, bool merge_stderr) : process(argv, merge_stderr) {}

    // True once a line holding `text` has been seen (a log line holds it after its time and level).
    bool said(const std::string& text) { return count(text) > 0; }
    std::size_t count(const std::string& text) {
        while (auto line = process.read_line(std::chrono::milliseconds(0))) lines.push_back(*line);
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    ChildProcess process;
    std::vector<std::string> lines;
};

// The signalling server as an operator runs it, its host roles in its default state file: each
// test sets up its own state folder (LoopbackRoomEnv) before it starts one.
struct Signaling : Service {
    explicit Signaling(const std::string& port) : Service({PELLWICK_SIGNALING_EXE, "--port", port}, /*merge_stderr=*/false) {
        if (auto address = process.wait_for("listening on ", PATIENCE)) url = *address;
    }
    std::string url;
};

// The host, its standard error read with its standard output; `options` follow the usual ones.
struct Host : Service {
    Host(const std::string& signaling_url, const std::string& room, const std::vector<std::string>& options = {})
        : Service(command(signaling_url, room, options), /*merge_stderr=*/true) {}

private:
    static std::vector<std::string> command(const std::string& signaling_url, const std::string& room,
                                            const std::vector<std::string>& options) {
        std::vector<std::string> argv{PELLWICK_EXE, "--server", "--room", room, "--signaling-url", signaling_url};
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }
};

// A room as an operator runs it on this machine: folders of the test's own, a signalling server on
// a port the system picks, and the room's host on it once the server is up. A test stops and
// starts either service again in its place. Without `start_host` the test starts the host itself,
// on a way to the server of its own.
struct OperatedRoom {
    explicit OperatedRoom(const std::string& room, bool start_host = true) : name(room), env(room) {
        if (signaling->url.empty()) return;
        port = signaling->url.substr(signaling->url.rfind(':') + 1);
        url = signaling->url + "/" + room;
        if (start_host) host = std::make_unique<Host>(signaling->url, room);
    }

    std::string name;
    LoopbackRoomEnv env;
    std::unique_ptr<Signaling> signaling = std::make_unique<Signaling>("0");
    std::string port;
    std::string url;  // empty when the signalling server did not start
    std::unique_ptr<Host> host;
};

// Steps the clients until each has the other's avatar; returns their player ids.
inline std::optional<std::pair<std::uint64_t, std::uint64_t>> meet(Client& a, Client& b) {
    std::pair<std::uint64_t, std::uint64_t> ids{};
    if (!run_until(PATIENCE, {&a, &b}, [&] {
            if (!a.res<net::LocalPlayerId>()->id || !b.res<net::LocalPlayerId>()->id) return false;
            ids = {*a.res<net::LocalPlayerId>()->id, *b.res<net::LocalPlayerId>()->id};
            return a.avatar(ids.second) && b.avatar(ids.first);
        }))
        return std::nullopt;
    return ids;
}

using Websocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Opens a bare websocket into `room` on the signalling server at 127.0.0.1:`port`, from `from`;
// `response` gets the server's answer to the upgrade (429 when it turns the address away). Sets
// `ec` on failure. Runs `io`, which must have no other work.
inline std::unique_ptr<Websocket> open_websocket_from(boost::asio::io_context& io, const std::string& from,
                                                      const std::string& port, const std::string& room,
                                                      boost::beast::websocket::response_type& response,
                                                      boost::beast::error_code& ec) {
    auto ws = std::make_unique<Websocket>(io);
    auto& socket = boost::beast::get_lowest_layer(*ws).socket();
    socket.open(boost::asio::ip::tcp::v4(), ec);
    if (!ec) socket.bind({boost::asio::ip::make_address(from), 0}, ec);
    if (!ec) socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(port))}, ec);
    if (ec) return ws;
    // Only the asynchronous handshake hands over the server's answer when it declines the upgrade.
    boost::beast::get_lowest_layer(*ws).expires_after(PATIENCE);
    ws->async_handshake(response, "127.0.0.1:" + port, "/" + room, [&](boost::beast::error_code e) { ec = e; });
    io.restart();
    io.run();
    boost::beast::get_lowest_layer(*ws).expires_never();
    return ws;
}

inline std::unique_ptr<Websocket> open_websocket_from(boost::asio::io_context& io, const std::string& from,
                                                      const std::string& port, const std::string& room,
                                                      boost::beast::error_code& ec) {
    boost::beast::websocket::response_type response;
    return open_websocket_from(io, from, port, room, response, ec);
}

// Reads messages from the websocket until one of type `type`, within `timeout`; runs `io`, which
// must have no other work. Only an asynchronous read keeps to the stream's deadline.
inline std::optional<nlohmann::json> read_until(boost::asio::io_context& io, Websocket& ws, const std::string& type,
                                                std::chrono::nanoseconds timeout) {
    boost::beast::get_lowest_layer(ws).expires_after(timeout);
    for (;;) {
        boost::beast::flat_buffer buffer;
        boost::beast::error_code ec;
        ws.async_read(buffer, [&](boost::beast::error_code e, std::size_t) { ec = e; });
        io.restart();
        io.run();
        if (ec) return std::nullopt;
        auto message = nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
        if (message.is_object() && message.value("type", "") == type) {
            boost::beast::get_lowest_layer(ws).expires_never();
            return message;
        }
    }
}

}  // namespace test_support
