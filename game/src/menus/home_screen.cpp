/*
 * Draws the home screen anew in each pass and acts on its buttons. home_screen_ui rounds the time
 * down to the painting's rate, home_background_shapes turns a rectangle and that time into a
 * back-to-front list of flat shapes, and home_background_painter puts them in the window's draw
 * list before home_menu_column lays the buttons on top. The clicked button travels back up as a
 * HomeMenuChoice, carried out only after the panel's block has ended. The corner notes and the
 * update notice are windows of their own, begun after that. No animation state is kept between
 * passes, since all motion follows from the time.
 */
#include "menus/home_screen.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <numbers>
#include <thread>

#include <fmt/format.h>
#include <imgui_internal.h>

// Handed to posix_spawnp so that the launcher gets our environment, with the desktop session's
// variables such as DISPLAY.
extern char** environ;

namespace {

// Colours of the painting and the corners (sRGB bytes).
constexpr ImU32 STEM = IM_COL32(107, 168, 107, 255);
constexpr ImU32 LEAF = IM_COL32(74, 122, 74, 255);
constexpr ImU32 FLOWER_CENTRE = IM_COL32(255, 224, 128, 255);
constexpr ImU32 TRUNK = IM_COL32(139, 107, 74, 255);
constexpr ImU32 LIGHT_CROWN = IM_COL32(90, 160, 90, 255);
constexpr ImU32 DARK_CROWN = IM_COL32(58, 112, 58, 255);
constexpr ImU32 BLOB_HIGHLIGHT = IM_COL32(255, 255, 255, 128);
constexpr ImU32 CORNER_TEXT = IM_COL32(153, 136, 119, 255);

// Replaces the alpha byte rather than scaling it. `alpha` must be 0 to 255: 256 would be shifted
// out of the 32 bits and leave the colour fully transparent.
ImU32 with_alpha(ImU32 color, unsigned alpha) {
    return (color & ~IM_COL32_A_MASK) | (ImU32(alpha) << IM_COL32_A_SHIFT);
}

// fx and fy place the middle of the drift as fractions of the painted rectangle, so the blobs
// spread out with the window, while radius stays in points.
struct Blob {
    float fx, fy, speed, radius;
    ImU32 color;
};
// A blob's place in this table also sets its phase (1.3 radians per index), so reordering the rows
// changes the motion.
constexpr Blob BLOBS[] = {
    {0.15f, 0.25f, 0.7f, 18.0f, BLUSH}, {0.30f, 0.60f, 1.1f, 14.0f, LAVENDER}, {0.55f, 0.35f, 0.9f, 16.0f, MINT},
    {0.72f, 0.70f, 0.8f, 12.0f, PEACH}, {0.85f, 0.20f, 1.3f, 20.0f, BLUSH},    {0.10f, 0.80f, 1.0f, 10.0f, MINT},
    {0.65f, 0.15f, 0.6f, 15.0f, LAVENDER}, {0.45f, 0.85f, 1.2f, 13.0f, PEACH},
};

// fx is a fraction of the rectangle's width; phase is in radians and keeps flowers of similar
// speed from moving in step.
struct Flower {
    float fx, speed, phase;
    ImU32 color;
};
constexpr Flower FLOWERS[] = {
    {0.08f, 1.0f, 0.0f, BLUSH}, {0.22f, 0.85f, 0.8f, LAVENDER}, {0.38f, 1.05f, 1.6f, MINT}, {0.52f, 0.9f, 2.4f, PEACH},
    {0.65f, 1.1f, 3.2f, BLUSH}, {0.78f, 0.8f, 4.0f, LAVENDER},  {0.92f, 1.0f, 4.8f, MINT},
};

// Fills in only what the painter reads for a circle; b, c and width keep their defaults.
PaintedShape circle(ImVec2 centre, float radius, ImU32 color) {
    PaintedShape s;
    s.kind = PaintedShape::Kind::Circle;
    s.a = centre;
    s.radius = radius;
    s.color = color;
    return s;
}

PaintedShape line(ImVec2 from, ImVec2 to, float width, ImU32 color) {
    PaintedShape s;
    s.kind = PaintedShape::Kind::Line;
    s.a = from;
    s.b = to;
    s.width = width;
    s.color = color;
    return s;
}

PaintedShape triangle(ImVec2 a, ImVec2 b, ImVec2 c, ImU32 color) {
    PaintedShape s;
    s.kind = PaintedShape::Kind::Triangle;
    s.a = a;
    s.b = b;
    s.c = c;
    s.color = color;
    return s;
}

// Corner notes: fixed to a corner of the window, above the menu, with no frame of their own
// unless they draw one.
constexpr ImGuiWindowFlags CORNER_FLAGS = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                          ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize |
                                          ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;

// Pins the window's `pivot` point to `anchor`: (1, 1) holds the bottom right corner there, so
// longer text grows to the left and up. The caller draws the content and must call ImGui::End.
void begin_corner(const char* name, ImVec2 anchor, ImVec2 pivot) {
    ImGui::SetNextWindowPos(anchor, ImGuiCond_Always, pivot);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));  // exactly as large as the text
    // CORNER_FLAGS does not turn the background off, so a fully transparent colour leaves just the
    // text.
    ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, 0));
    ImGui::Begin(name, nullptr, CORNER_FLAGS);
    ImGui::PopStyleColor();
    // Begin has already used these styles; popping them here keeps them away from the content and
    // from later windows. The count must match the pushes above.
    ImGui::PopStyleVar(3);
}

void version_corner(const engine::GuiContext& gui, ImVec2 display) {
    begin_corner("##version_corner", ImVec2(display.x - 8.0f, display.y - 8.0f), ImVec2(1, 1));
    ImGui::PushFont(gui.font(engine::FontStyle::Proportional, engine::TEXT_SMALL));
    ImGui::PushStyleColor(ImGuiCol_Text, CORNER_TEXT);
    ImGui::TextUnformatted(fmt::format("v{}", OWN_VERSION).c_str());
    ImGui::PopStyleColor();
    ImGui::PopFont();
    ImGui::End();
}

void credit_corner(const engine::GuiContext& gui, ImVec2 display) {
    begin_corner("##credit_corner", ImVec2(8.0f, display.y - 8.0f), ImVec2(0, 1));
    ImGui::PushFont(gui.font(engine::FontStyle::Proportional, engine::TEXT_SMALL));
    ImGui::PushStyleColor(ImGuiCol_Text, CORNER_TEXT);
    ImGui::TextUnformatted(AVATAR_CREDIT);
    ImGui::PopStyleColor();
    ImGui::PopFont();
    // Plain text reports no clicks, so one is put together from the hover, the release and the
    // place of the last press. A press that began elsewhere and was dragged here opens nothing.
    if (ImGui::IsItemHovered()) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        // A click like a button's: pressed and released on the line.
        ImVec2 pressed_at = ImGui::GetIO().MouseClickedPos[ImGuiMouseButton_Left];
        if (ImGui::IsMouseReleased(ImGuiMouseButton_Left) &&
            ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()).Contains(pressed_at))
            open_in_browser(AVATAR_MODEL_PAGE);
    }
    ImGui::End();
}

}  // namespace

void open_in_browser(const std::string& address) {
    std::string program = "xdg-open";
    std::string argument = address;
    // The spawn call takes pointers to non-const characters, hence the two local copies; the list
    // has to end with a null pointer.
    char* argv[] = {program.data(), argument.data(), nullptr};
    // The browser may outlive us: it must not hold on to our sockets and files.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Runs in the child only: descriptors from 3 up are closed there, and standard input, output
    // and error stay open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    // Looks the program up in PATH and returns an error number instead of setting errno. Anything
    // but 0 means there is no child to wait for.
    int failed = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed) return;
    // Reaped in the background: the launcher may wait for the browser to close.
    std::thread([pid] {
        // A signal can interrupt the wait, which is then repeated; any other result ends the
        // thread. Without the wait, a finished launcher would remain as a zombie process until we
        // exit.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// The sideways shift grows with height while the foot stays at x, so the tree bends instead of
// sliding. With s = 5 the trunk's top moves 1 point and the highest tip 6.5. Each upper tier
// starts 5 points below the tip of the tier beneath and is painted over it, which leaves no gap.
void paint_swaying_tree(std::vector<PaintedShape>& painter, ImVec2, ImVec2 max, ImU32 trunk, ImU32 light_crown,
                        ImU32 dark_crown, float x, float s) {
    // The same ground line as in home_background_shapes; change both together or trees and flowers
    // stand at different heights.
    float g = max.y - 10.0f;
    painter.push_back(line(ImVec2(x, g), ImVec2(x + 0.2f * s, g - 40.0f), 8.0f, trunk));
    painter.push_back(triangle(ImVec2(x + 0.3f * s - 38.0f, g - 40.0f), ImVec2(x + 0.3f * s + 38.0f, g - 40.0f),
                               ImVec2(x + 0.45f * s, g - 70.0f), light_crown));
    painter.push_back(triangle(ImVec2(x + 0.5f * s - 28.0f, g - 65.0f), ImVec2(x + 0.5f * s + 28.0f, g - 65.0f),
                               ImVec2(x + 0.7f * s, g - 93.0f), dark_crown));
    painter.push_back(triangle(ImVec2(x + s - 18.0f, g - 88.0f), ImVec2(x + s + 18.0f, g - 88.0f),
                               ImVec2(x + 1.3f * s, g - 112.0f), light_crown));
}

// The order of the list is the painting order, so later shapes cover earlier ones. The tables give
// 16 blob circles, 56 flower shapes and 8 tree shapes, 80 in all.
std::vector<PaintedShape> home_background_shapes(ImVec2 min, ImVec2 max, float t) {
    std::vector<PaintedShape> shapes;
    float w = max.x - min.x, h = max.y - min.y;

    for (std::size_t i = 0; i < std::size(BLOBS); ++i) {
        const Blob& b = BLOBS[i];
        float p = 1.3f * float(i);
        // The sideways motion runs at 0.7 of the vertical speed, so a blob wanders instead of
        // circling. It stays within 18 points across and 12 up or down of its middle.
        ImVec2 centre(min.x + w * b.fx + 18.0f * std::sin(0.7f * b.speed * t + p),
                      min.y + h * b.fy + 12.0f * std::cos(b.speed * t + p));
        // The factor swings between 0.25 and 0.85, giving an alpha of 45 to 153. The clamps keep
        // with_alpha's range if these numbers are changed.
        float alpha = 180.0f * std::clamp(0.55f + 0.3f * std::sin(0.4f * t + p), 0.0f, 1.0f);
        shapes.push_back(circle(centre, b.radius, with_alpha(b.color, unsigned(std::clamp(alpha, 0.0f, 255.0f)))));
        shapes.push_back(circle(centre, 0.45f * b.radius, BLOB_HIGHLIGHT));
    }

    float ground = max.y - 10.0f;
    for (const Flower& f : FLOWERS) {
        float x = min.x + w * f.fx;
        // This moves the head up and down, not sideways: x is fixed and the head's centre stays
        // between 71 and 59 points above the bottom edge.
        float sway = 6.0f * std::sin(f.speed * t + f.phase);
        float head_y = max.y - 65.0f + sway;
        // The stem ends 10 points below the head's centre, where the petals painted later cover
        // its tip.
        shapes.push_back(line(ImVec2(x, ground), ImVec2(x, head_y + 10.0f), 3.0f, STEM));
        // The leaf follows at half the head's movement, at most 3 points either way.
        float leaf_y = max.y - 35.0f + 0.5f * sway;
        shapes.push_back(line(ImVec2(x, leaf_y), ImVec2(x + 14.0f, leaf_y - 8.0f), 2.5f, LEAF));
        // Turns the ring of petals by up to 0.15 radians, about 9 degrees, to each side.
        float turn = 0.15f * std::sin(0.5f * f.speed * t + f.phase);
        for (int k = 0; k < 5; ++k) {
            // Five petals, 72 degrees apart, on a circle of 7 points around the head.
            float angle = turn + 2.0f * std::numbers::pi_v<float> * float(k) / 5.0f;
            shapes.push_back(circle(ImVec2(x + 7.0f * std::cos(angle), head_y + 7.0f * std::sin(angle)), 6.0f, f.color));
        }
        shapes.push_back(circle(ImVec2(x, head_y), 5.5f, FLOWER_CENTRE));
    }

    // The trees come last, in front of the rest, 60 points in from either side; different rates
    // and phases keep them from swaying together.
    paint_swaying_tree(shapes, min, max, TRUNK, LIGHT_CROWN, DARK_CROWN, min.x + 60.0f, 5.0f * std::sin(0.6f * t));
    paint_swaying_tree(shapes, min, max, TRUNK, LIGHT_CROWN, DARK_CROWN, max.x - 60.0f, 6.0f * std::sin(0.5f * t + 1.0f));
    return shapes;
}

HomeMenuChoice home_background_painter(const engine::GuiContext& gui, ImVec2 min, ImVec2 max, float t,
                                       const engine::EventWriter<UiSound>& sounds) {
    // The shapes go into the same draw list as the menu's widgets, so they have to be added first
    // to lie behind them.
    ImDrawList* painter = ImGui::GetWindowDrawList();
    // Shapes may reach past the margin; the window's edge is the limit.
    painter->PushClipRect(ImGui::GetWindowPos(),
                          ImVec2(ImGui::GetWindowPos().x + ImGui::GetWindowSize().x,
                                 ImGui::GetWindowPos().y + ImGui::GetWindowSize().y));
    for (const PaintedShape& s : home_background_shapes(min, max, t)) {
        switch (s.kind) {
            case PaintedShape::Kind::Circle: painter->AddCircleFilled(s.a, s.radius, s.color); break;
            case PaintedShape::Kind::Line: painter->AddLine(s.a, s.b, s.color, s.width); break;
            case PaintedShape::Kind::Triangle: painter->AddTriangleFilled(s.a, s.b, s.c, s.color); break;
        }
    }
    painter->PopClipRect();
    // Drawing into the list does not move the layout cursor; this starts the column at the top
    // left of the rectangle.
    ImGui::SetCursorScreenPos(min);
    return home_menu_column(gui, sounds);
}

HomeMenuChoice home_menu_column(const engine::GuiContext& gui, const engine::EventWriter<UiSound>& sounds) {
    using engine::FontStyle;
    HomeMenuChoice choice = HomeMenuChoice::None;
    vertical_space(50.0f);
    centered_label("  (\\_/)\n (•ᴥ•)\n/>  🌸", gui.font(FontStyle::Monospace, 22.0f), MENU_TEXT);
    vertical_space(16.0f);
    centered_label("Pellwick", gui.font(FontStyle::Bold, 40.0f), MENU_TEXT);
    vertical_space(6.0f);
    centered_label("a cozy place to chat", gui.font(FontStyle::Italic, 16.0f), with_alpha(MENU_TEXT, 180));
    vertical_space(40.0f);

    // The width given here must equal the button's, or the button sits off centre.
    center_next(160.0f);
    GuiResponse play = last_item_response(
        menu_button("Play", ImVec2(160.0f, 42.0f), BLUSH, gui.font(FontStyle::Proportional, 18.0f)));
    play_hover_sound(play, sounds);
    if (play.clicked) choice = HomeMenuChoice::Play;
    vertical_space(10.0f);

    center_next(160.0f);
    GuiResponse settings = last_item_response(menu_button("Settings", ImVec2(160.0f, 34.0f)));
    play_hover_sound(settings, sounds);
    if (settings.clicked) choice = HomeMenuChoice::Settings;
    vertical_space(8.0f);

    center_next(160.0f);
    GuiResponse exit = last_item_response(menu_button("Exit Game", ImVec2(160.0f, 34.0f)));
    play_hover_sound(exit, sounds);
    if (exit.clicked) choice = HomeMenuChoice::ExitGame;
    return choice;
}

// Held by its top right corner, 12 points in from the window's edges. Unlike the corner notes it
// keeps a visible, rounded background and padding.
void update_notice(const engine::GuiContext& gui, const std::string& version, const UpdateHost& host, const engine::EventWriter<UiSound>& sounds) {
    ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(display.x - 12.0f, 12.0f), ImGuiCond_Always, ImVec2(1, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10.0f, 10.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 8.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, FAINT_CREAM);
    ImGui::Begin("##update_notice", nullptr, CORNER_FLAGS);
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(4);
    // Stays pushed for the heading and the button, and is popped before End.
    ImGui::PushStyleColor(ImGuiCol_Text, MENU_TEXT);
    ImGui::PushFont(gui.font(engine::FontStyle::Bold, engine::TEXT_BODY));
    ImGui::TextUnformatted(fmt::format("v{} available!", version).c_str());
    ImGui::PopFont();
    GuiResponse download = last_item_response(menu_button("Download"));
    play_hover_sound(download, sounds);
    if (download.clicked) open_in_browser(update_host_address(host, "/windows/pellwick-latest.exe"));
    ImGui::PopStyleColor();
    ImGui::End();
}

void home_screen_ui(engine::Res<engine::GuiContext> gui, engine::ResMut<engine::NextState<AppState>> next_state,
                    engine::EventWriter<OpenSettingsEvent> open_settings, engine::EventWriter<engine::AppExit> exit,
                    engine::EventWriter<UiSound> sounds, engine::Res<engine::Time> time,
                    engine::Res<UpdateStatus> update_status, engine::Res<UpdateHost> update_host) {
    HomeMenuChoice choice;
    {
        // The block closes the panel before the choice is acted on and the other windows begin.
        CentralPanel panel("##home_screen");
        // Passes within the same fifteenth of a second get the same time and so the same picture:
        // 2.04 s gives step 30, painted as 2.0 s.
        const double painted_at = std::floor(time->elapsed_seconds_f64() * HOME_PAINTING_FRAMES_PER_SECOND) /
                                  HOME_PAINTING_FRAMES_PER_SECOND;
        choice = home_background_painter(*gui, panel.min(), panel.max(), float(painted_at), sounds);
    }
    switch (choice) {
        case HomeMenuChoice::Play: next_state->set(AppState::ConnectScreen); break;
        case HomeMenuChoice::Settings: open_settings.send(OpenSettingsEvent{}); break;
        case HomeMenuChoice::ExitGame: exit.send(engine::AppExit::success()); break;
        case HomeMenuChoice::None: break;
    }
    // A null pointer means there is no newer version to announce, and no window is opened.
    if (const std::string* version = update_status->available_version()) update_notice(*gui, *version, *update_host, sounds);
    ImVec2 display = ImGui::GetIO().DisplaySize;
    version_corner(*gui, display);
    credit_corner(*gui, display);
}

void HomeScreenPlugin::build(engine::App& app) const {
    // The state condition is what stops the drawing on other screens; home_screen_ui itself does
    // not check the state.
    app.add_systems(engine::Update, engine::into_configs(home_screen_ui).run_if(engine::in_state(AppState::HomeScreen)));
}
