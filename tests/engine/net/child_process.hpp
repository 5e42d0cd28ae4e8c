#pragma once
// A child process whose standard output the test reads line by line, with deadlines.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace test_support {

class ChildProcess {
public:
    // Where the child's standard error goes: to this process's, into the lines of standard output,
    // or to lines of its own (`read_error_line`).
    enum class Stderr { Inherited, Merged, Apart };

    // With `merge_stderr`, standard error is read as part of standard output.
    explicit ChildProcess(const std::vector<std::string>& argv, bool merge_stderr = false)
        : ChildProcess(argv, merge_stderr ? Stderr::Merged : Stderr::Inherited) {}

    // Where the child's standard input comes from: this process's, or a pipe that `write_line`
    // fills. Only this process holds the pipe's other end, so the child sees its input end when
    // this process closes it or goes away.
    enum class Stdin { Inherited, Piped };

    ChildProcess(const std::vector<std::string>& argv, Stderr stderr_to, Stdin stdin_from = Stdin::Inherited) {
        int out[2];
        if (pipe(out) != 0) return;
        int err[2] = {-1, -1};
        int in[2] = {-1, -1};
        if ((stderr_to == Stderr::Apart && pipe(err) != 0) || (stdin_from == Stdin::Piped && pipe2(in, O_CLOEXEC) != 0)) {
            for (int fd : {out[0], out[1], err[0], err[1]})
                if (fd >= 0) close(fd);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (in[0] >= 0) posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (stderr_to == Stderr::Merged) posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
        if (stderr_to == Stderr::Apart) {
            posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
            posix_spawn_file_actions_addclose(&actions, err[0]);
            posix_spawn_file_actions_addclose(&actions, err[1]);
        }
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, out[1]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        out_.fd = out[0];
        if (err[1] >= 0) close(err[1]);
        err_.fd = err[0];
        if (in[0] >= 0) close(in[0]);
        in_fd_ = in[1];
    }

    ~ChildProcess() {
        kill(SIGKILL);
        wait();
        if (out_.fd >= 0) close(out_.fd);
        if (err_.fd >= 0) close(err_.fd);
        if (in_fd_ >= 0) close(in_fd_);
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running() const { return pid_ > 0; }
    // True once the child's standard output has ended (it closed it, or it is gone) and every
    // line of it has been read.
    bool output_ended() const { return out_.fd < 0 && out_.buffer.empty(); }

    // Processor time the child has used so far (user and system), from /proc.
    std::chrono::milliseconds cpu_time() const { return cpu_time_of(pid_); }
    // Its resident memory in KiB, and how many threads it runs now, from /proc.
    long resident_kib() const { return resident_kib_of(pid_); }
    long threads() const { return threads_of(pid_); }

    static std::chrono::milliseconds cpu_time_of(pid_t pid) {
        std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
        if (f == nullptr) return std::chrono::milliseconds(-1);
        char text[1024] = {};
        const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
        std::fclose(f);
        std::string stat(text, n);
        // Fields after the command name, which ends with the last ')': state is the 3rd field,
        // utime the 14th and stime the 15th.
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::string field;
        long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stoll(field);
            if (i == 15) stime = std::stoll(field);
        }
        const long ticks = sysconf(_SC_CLK_TCK);
        return std::chrono::milliseconds((utime + stime) * 1000 / ticks);
    }
    static long resident_kib_of(pid_t pid) { return status_field(pid, "VmRSS"); }
    static long threads_of(pid_t pid) { return status_field(pid, "Threads"); }
    pid_t pid() const { return pid_; }

    void kill(int signal) {
        if (pid_ > 0) ::kill(pid_, signal);
    }

    // Reaps the child; returns its exit status once.
    std::optional<int> wait() {
        if (pid_ <= 0) return std::nullopt;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

    // Writes one line to the child's standard input, when it is piped; false when it could not.
    // Writing to a child that has ended raises SIGPIPE, which ends this process unless it ignores
    // that signal.
    bool write_line(const std::string& line) {
        if (in_fd_ < 0) return false;
        const std::string text = line + "\n";
        return ::write(in_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // The next line of standard output, or nothing when the deadline passes or the output ends.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout) { return out_.read_line(timeout); }
    // The same for standard error, when it was kept apart.
    std::optional<std::string> read_error_line(std::chrono::milliseconds timeout) { return err_.read_line(timeout); }

    // Reads lines until one starts with `prefix`; returns the rest of it.
    std::optional<std::string> wait_for(const std::string& prefix, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto line = read_line(left);
            if (!line) return std::nullopt;
            if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
        }
    }

private:
    // A number of /proc/<pid>/status; -1 when the process or the field is not there.
    static long status_field(pid_t pid, const std::string& field) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
        }
        return -1;
    }

    // One of the child's outputs, read line by line.
    struct Lines {
        int fd = -1;
        std::string buffer;

        std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            for (;;) {
                if (auto newline = buffer.find('\n'); newline != std::string::npos) {
                    std::string line = buffer.substr(0, newline);
                    buffer.erase(0, newline + 1);
                    return line;
                }
                if (fd < 0) return std::nullopt;
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                // A zero timeout still takes what is already there.
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) {
                    if (left.count() <= 0) return std::nullopt;
                    continue;
                }
                char chunk[4096];
                const ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n <= 0) {
                    close(fd);
                    fd = -1;
                    return std::nullopt;
                }
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
        }
    };

    pid_t pid_ = -1;
    int in_fd_ = -1;
    Lines out_;
    Lines err_;
};

}  // namespace test_support
