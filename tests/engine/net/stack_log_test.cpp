// What the WebRTC stack's libraries log reaches the engine's log, and nothing of it standard error.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <glib.h>
#include <gst/sdp/sdp.h>
#include <gtest/gtest.h>

#include "engine/log.hpp"
#include "stack_log.hpp"

namespace {

struct Line {
    engine::LogLevel level;
    std::string target, message;
};

// Standard error into a file of its own while this lives.
class CapturedStderr {
public:
    // The duplicate of descriptor 2 is taken before dup2 replaces it, so restore() can put it
    // back. Flushing first sends text already buffered to the old destination, not into the file.
    CapturedStderr() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO)) {
        std::fflush(stderr);
        dup2(fileno(file_), STDERR_FILENO);
    }
    ~CapturedStderr() {
        restore();
        std::fclose(file_);
    }
    // Ends the capture: after the first call, standard error goes to its old place again, and a
    // second call only rereads the file.
    std::string text() {
        restore();
        std::string out;
        std::rewind(file_);
        // An int holds EOF apart from a 0xFF byte, which a char could confuse with it.
        for (int c; (c = std::fgetc(file_)) != EOF;) out.push_back(char(c));
        return out;
    }

private:
    // Runs from both text() and the destructor; saved_ at -1 marks it done, so the descriptor is
    // closed once.
    void restore() {
        if (saved_ < 0) return;
        // Must come before dup2, while the descriptor still leads to the file, or buffered text
        // would miss the capture.
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    std::FILE* file_;
    int saved_;
};

}  // namespace

TEST(StackLog, WarningsAndCriticalsAreOneLineEachInTheEnginesLog) {
    std::vector<Line> lines;
    // The views are copied into strings to outlive the call, and the sink is removed before
    // `lines` goes out of scope.
    engine::set_log_sink([&](engine::LogLevel level, std::string_view target, std::string_view message) {
        lines.push_back({level, std::string(target), std::string(message)});
    });
    engine::net::detail::route_stack_logs();
    CapturedStderr err;
    // A critical of GStreamer's own, as an empty session description brings about.
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new(&sdp);
    EXPECT_NE(gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(""), 0, sdp), GST_SDP_OK);
    gst_sdp_message_free(sdp);
    g_log("GStreamer-WebRTC", G_LOG_LEVEL_WARNING, "a warning with a line break\nin it");
    g_log("libnice", G_LOG_LEVEL_MESSAGE, "a message");
    const std::string written = err.text();
    engine::set_log_sink(nullptr);

    EXPECT_EQ(written, "");
    // An assertion that stops the test, since the checks below index three entries.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, engine::LogLevel::Error);
    EXPECT_NE(lines[0].message.find("GStreamer-SDP: "), std::string::npos) << lines[0].message;
    EXPECT_NE(lines[0].message.find("size != 0"), std::string::npos) << lines[0].message;
    EXPECT_EQ(lines[1].level, engine::LogLevel::Warn);
    EXPECT_EQ(lines[1].message, "GStreamer-WebRTC: a warning with a line break\nin it");
    EXPECT_EQ(lines[2].level, engine::LogLevel::Info);
    EXPECT_EQ(lines[2].message, "libnice: a message");
    for (const Line& line : lines) EXPECT_EQ(line.target, "engine::net::stack");
}
