/*
 * One background thread accepts connections and deals with them one after another, so a handler
 * runs on that thread and not on the test's. Each request path is recorded under a mutex, and
 * paths() hands out a copy for the test to compare. Connections left silent stay open in a list
 * until the destructor has stopped the thread and closes them.
 */
#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for the tests: each request is answered by a handler from
// its path; a handler may also leave the connection open without a word, until the server stops.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

struct HttpReply {
    int status = 200;
    std::string body;
    std::vector<std::string> headers;  // extra header lines, without the line break
    bool silent = false;               // accept the request and never answer
};

inline HttpReply reply(int status, std::string body, std::vector<std::string> headers = {}) {
    return HttpReply{status, std::move(body), std::move(headers), false};
}
// The status of 0 is not sent, since a silent reply is checked for before a response is built.
inline HttpReply silence() { return HttpReply{0, {}, {}, true}; }

class LocalHttpServer {
public:
    using Handler = std::function<HttpReply(const std::string& path)>;

    explicit LocalHttpServer(Handler handler) : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose a free port, which getsockname reads back below, so
        // several servers can run at once.
        addr.sin_port = 0;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 16) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started in the body, once all members are initialised, because serve() uses the mutex
        // and lists declared after thread_. The socket is already listening, so a client may
        // connect as soon as the constructor returns.
        thread_ = std::thread([this] { serve(); });
    }

    // The thread has to be joined before the sockets are closed, as it may still be using them.
    ~LocalHttpServer() {
        stopping_ = true;
        thread_.join();
        std::lock_guard lock(mutex_);
        for (int fd : held_) ::close(fd);
        ::close(listener_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> paths() {
        std::lock_guard lock(mutex_);
        return paths_;
    }

private:
    void serve() {
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            // Wakes up at least every 20 ms so that the thread notices stopping_ even when no
            // client connects.
            if (::poll(&p, 1, 20) <= 0) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            answer(fd);
        }
    }

    void answer(int fd) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, std::size_t(n));
        }
        // For "GET /latest.json HTTP/1.1" the spaces are at 3 and 16, so the path is the 12
        // characters from position 4. A request without a space gives an empty path.
        auto first_space = request.find(' ');
        auto second_space = request.find(' ', first_space + 1);
        std::string path = first_space == std::string::npos ? "" : request.substr(first_space + 1, second_space - first_space - 1);
        HttpReply reply = handler_(path);
        {
            std::lock_guard lock(mutex_);
            // Recorded before anything is sent, so a client that has its answer finds its path in
            // paths().
            paths_.push_back(path);
            if (reply.silent) {
                held_.push_back(fd);
                return;
            }
        }
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Whatever\r\nContent-Length: " +
                           std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
        for (const auto& h : reply.headers) head += h + "\r\n";
        head += "\r\n";
        send_all(fd, head);
        send_all(fd, reply.body);
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }

    static void send_all(int fd, const std::string& data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
            // connection into an error return instead of a signal that would end the test process.
            ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;  // the client gave up
            sent += std::size_t(n);
        }
    }

    Handler handler_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<int> held_;
    std::vector<std::string> paths_;
};
