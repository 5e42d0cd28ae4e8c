// Typing into the real client's chat line in a room at 1280 × 720, at the frame rate of a quality
// preset: the client is assembled as the program assembles it and joined to a room through the
// tests' scripted socket (see client_in_room.hpp). It first measures the room's frame time, then
// types lines of N characters (1 000 unless given) into the chat line, as the window system
// reports typing (a key down, its character, the key up), each followed by Enter:
//   - "burst": the whole line arrives between two frames;
//   - "2ms":   a typist thread types a key every 2 ms while the frames run.
// For each it prints the medians over the trials of: the frames the line took to go into the
// field, the characters taken per frame (mean over the frames that took some, and the most in one
// frame), and the time from the last key (the Enter) to the line being sent to the host, with the
// frames that took. A line that is not sent whole within a minute ends the run with an error.
//
// Run under a display: LP_NUM_THREADS=2 xvfb-run -a build/.../typing_bench [characters] [trials];
// TYPING_BENCH_QUALITY picks the preset (Medium unless set).
#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_figures.hpp"
#include "client_in_room.hpp"
#include "play/chat.hpp"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int WARMUP_FRAMES = 30;
constexpr int FRAME_TIME_FRAMES = 30;
constexpr int OPENING_FRAMES = 10;
constexpr std::chrono::milliseconds TYPIST_PERIOD{2};
// Beyond this the line counts as lost: the run ends with an error instead of figures. A client
// that takes a character a frame needs minutes at the frame rate of a software renderer.
constexpr std::chrono::seconds LINE_DEADLINE{300};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A line of words, as a player types it: lower-case letters and spaces.
std::string line_of(std::size_t length) {
    static const char* const words[] = {"quick", "brown", "meadow", "flowers", "bees", "pond", "hat", "clover"};
    std::string line;
    for (std::size_t i = 0; line.size() < length; ++i) line += std::string(words[i % 8]) + " ";
    line.resize(length);
    line.back() = 'x';  // not blank at the end, so nothing is trimmed away
    return line;
}

SDL_Scancode scancode_of(char c) {
    if (c >= 'a' && c <= 'z') return SDL_Scancode(SDL_SCANCODE_A + (c - 'a'));
    return SDL_SCANCODE_SPACE;
}

void push_key(SDL_Scancode code, bool down) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.scancode = code;
    SDL_PushEvent(&e);
}

void push_typed(char c) {
    push_key(scancode_of(c), true);
    SDL_Event text{};
    text.type = SDL_TEXTINPUT;
    text.text.text[0] = c;
    SDL_PushEvent(&text);
    push_key(scancode_of(c), false);
}

void push_enter() {
    push_key(SDL_SCANCODE_RETURN, true);
    push_key(SDL_SCANCODE_RETURN, false);
}

struct Trial {
    int frames_to_type = 0;            // frames that took some of the line
    double mean_per_frame = 0.0;       // characters taken per such frame
    std::size_t most_in_a_frame = 0;
    double enter_to_sent_ms = 0.0;     // from the last key (Enter) to the line being sent
    int enter_to_sent_frames = 0;
};

class ChatTyping {
public:
    explicit ChatTyping(bench::ClientInRoom& client) : client_(client) { client.socket->record = true; }

    // Opens the chat line and gives it the frames it takes to have the keyboard.
    bool open_line() {
        push_enter();
        for (int i = 0; i < OPENING_FRAMES; ++i) frame();
        return client_.app.world().resource<ChatInputActive>()->active;
    }

    // Types `line` and Enter, all at once or from a typist thread, and follows it to the host.
    std::optional<Trial> type(const std::string& line, bool all_at_once) {
        std::atomic<bool> entered = false;
        std::atomic<Clock::rep> enter_time = 0;
        auto typist = [&] {
            auto next = Clock::now();
            for (char c : line) {
                if (!all_at_once) std::this_thread::sleep_until(next += TYPIST_PERIOD);
                push_typed(c);
            }
            if (!all_at_once) std::this_thread::sleep_until(next += TYPIST_PERIOD);
            enter_time = Clock::now().time_since_epoch().count();
            push_enter();
            entered = true;
        };
        std::thread thread;
        if (all_at_once)
            typist();
        else
            thread = std::thread(typist);

        Trial trial;
        std::size_t taken = 0;
        int frames_after_enter = 0;
        bool sent = false;
        const auto deadline = Clock::now() + LINE_DEADLINE;
        while (!sent && Clock::now() < deadline) {
            const std::size_t before = text().size();
            const bool enter_was_in = entered;
            frame();
            if (enter_was_in) ++frames_after_enter;
            sent = line_sent(line);
            const std::size_t now = sent ? line.size() : text().size();
            if (now > before) {
                ++trial.frames_to_type;
                trial.most_in_a_frame = std::max(trial.most_in_a_frame, now - before);
                taken += now - before;
            }
        }
        if (thread.joinable()) thread.join();
        if (!sent) return std::nullopt;
        trial.mean_per_frame = trial.frames_to_type ? double(taken) / trial.frames_to_type : 0.0;
        trial.enter_to_sent_ms = ms(Clock::now() - Clock::time_point(Clock::duration(enter_time.load())));
        trial.enter_to_sent_frames = frames_after_enter;
        return trial;
    }

private:
    void frame() { client_.frame(); }
    const std::string& text() { return client_.app.world().resource<ChatInputState>()->text; }
    bool line_sent(const std::string& line) {
        for (const auto& packet : client_.socket->take_sent())
            if (packet.channel == 0)
                if (auto m = net::decode_client_message(packet.bytes))
                    if (const auto* chat = std::get_if<net::client_message::Chat>(&*m); chat && chat->text == line)
                        return true;
        return false;
    }

    bench::ClientInRoom& client_;
};

}  // namespace

int main(int argc, char** argv) {
    const std::size_t characters = argc > 1 ? std::size_t(std::clamp(std::atoi(argv[1]), 1, 1000)) : 1000;
    const int trials = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 20) : 3;
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    engine::keep_heap_between_frames();  // as the runner does
    setenv("PELLWICK_UPDATE_HOST", "http://127.0.0.1:1", 1);
    const char* chosen = std::getenv("TYPING_BENCH_QUALITY");
    const std::string quality = chosen ? chosen : "Medium";
    const char* threads = std::getenv("LP_NUM_THREADS");

    bench::ClientInRoom client(quality, 0);
    for (int i = 0; i < WARMUP_FRAMES; ++i) client.frame();
    if (!client.drew_the_room()) {
        client.say_not_in_the_room(quality, "after the warm-up");
        return 1;
    }
    std::vector<double> frame_ms;
    for (int i = 0; i < FRAME_TIME_FRAMES; ++i) {
        const auto start = Clock::now();
        client.frame();
        frame_ms.push_back(ms(Clock::now() - start));
    }
    const double frame = bench::median(frame_ms);
    std::printf("%s, LP_NUM_THREADS=%s: median frame %.1f ms (%.1f frames a second); load %s\n", quality.c_str(),
                threads ? threads : "unset", frame, 1000.0 / frame, bench::load_average().c_str());
    std::printf("%-6s %6s %14s %15s %13s %16s %18s\n", "typing", "chars", "frames_to_type", "chars_per_frame",
                "most_a_frame", "enter_to_sent_ms", "enter_to_sent_frm");

    ChatTyping chat(client);
    const std::string line = line_of(characters);
    for (bool all_at_once : {true, false}) {
        std::vector<double> frames_to_type, per_frame, most, to_sent_ms, to_sent_frames;
        for (int t = 0; t < trials; ++t) {
            if (!chat.open_line()) {
                std::fprintf(stderr, "error: the chat line did not open\n");
                return 1;
            }
            const std::optional<Trial> trial = chat.type(line, all_at_once);
            if (!trial) {
                std::fprintf(stderr, "error: the line was not sent whole within %lld s\n",
                             static_cast<long long>(LINE_DEADLINE.count()));
                return 1;
            }
            frames_to_type.push_back(trial->frames_to_type);
            per_frame.push_back(trial->mean_per_frame);
            most.push_back(double(trial->most_in_a_frame));
            to_sent_ms.push_back(trial->enter_to_sent_ms);
            to_sent_frames.push_back(trial->enter_to_sent_frames);
        }
        std::printf("%-6s %6zu %14.0f %15.1f %13.0f %16.1f %18.0f\n", all_at_once ? "burst" : "2ms", characters,
                    bench::median(frames_to_type), bench::median(per_frame), bench::median(most),
                    bench::median(to_sent_ms), bench::median(to_sent_frames));
        std::fflush(stdout);
    }
    std::printf("load after: %s\n", bench::load_average().c_str());
    return 0;
}
