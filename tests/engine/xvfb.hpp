// A virtual X display for tests that need one of their own.
#pragma once

#include <signal.h>
#include <cstdlib>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace test_xvfb {

struct Xvfb {
    pid_t pid = -1;
    std::string display;  // ":N", for DISPLAY
};

inline void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// Starts Xvfb with one screen of this geometry ("1280x1024x24") on a free display it picks itself.
// None when it cannot be started; the server never outlives the test, even one that crashed. It
// does not reset when its last client leaves: a window opened while a busy server was resetting
// found no display, and SDL silently made it an offscreen one, which no X request can read.
inline std::optional<Xvfb> start(const char* screen) {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) {
        stop(pid);
        return std::nullopt;
    }
    return Xvfb{pid, ":" + number};
}

// A display of the test's own, for a test that moves the pointer or reads what the server shows:
// on the shared display the first would reach the windows of the tests running beside it, and
// their windows would cover the second's. DISPLAY points at it while it lives.
class PrivateDisplay {
public:
    PrivateDisplay() {
        const auto xvfb = test_xvfb::start("1280x1024x24");
        if (!xvfb) return;
        pid_ = xvfb->pid;
        if (const char* old = std::getenv("DISPLAY")) previous_ = old;
        setenv("DISPLAY", xvfb->display.c_str(), 1);
        ready_ = true;
    }
    ~PrivateDisplay() {
        if (previous_) setenv("DISPLAY", previous_->c_str(), 1);
        test_xvfb::stop(pid_);
    }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
    std::optional<std::string> previous_;
};

}  // namespace test_xvfb
