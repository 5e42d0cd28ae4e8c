// pellwick-signaling: the websocket rendezvous through which the peers of a room find each other.
#include <cstdint>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>

#include "server.hpp"

int main(int argc, char** argv) {
    std::string bind = "127.0.0.1";
    std::uint16_t port = 3536;
    // Every connection holds a descriptor: use all the system allows before choosing the cap.
    const std::uint64_t descriptor_limit = signaling::raise_descriptor_limit();
    signaling::Limits limits;
    limits.max_connections = signaling::default_max_connections(descriptor_limit);

    CLI::App cli{"Signalling server: peers meet in rooms named by the URL path (ws://host:port/<room id>)"};
    cli.add_option("--bind", bind, "Address to listen on")->capture_default_str();
    cli.add_option("--port", port, "Port to listen on; 0 picks a free one")->capture_default_str();
    cli.add_option("--max-connections", limits.max_connections,
                   "Connections held at once; newcomers past it are turned away (503)")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 30));
    CLI11_PARSE(cli, argc, argv);

    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(bind, ec);
    if (ec) {
        std::cerr << "pellwick-signaling: not an IP address: " << bind << "\n";
        return 2;
    }

    boost::asio::io_context io{1};
    try {
        signaling::Server server(io, {address, port}, limits);
        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](const boost::system::error_code&, int) { server.stop(); });

        // Scripts and tests that ask for port 0 read the chosen port from this line.
        const auto endpoint = server.local_endpoint();
        std::cout << "listening on ws://" << endpoint.address().to_string() << ':' << endpoint.port() << std::endl;
        io.run();
    } catch (const boost::system::system_error& e) {
        std::cerr << "pellwick-signaling: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
