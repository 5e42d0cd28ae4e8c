#pragma once

// The main menu: an animated meadow behind the menu, a notice when a newer version exists, the
// version and the avatar model's credit in the bottom corners.
#include <string>
#include <vector>

#include <imgui.h>

#include "shell/app_state.hpp"
#include "engine/ecs.hpp"
#include "engine/gui.hpp"
#include "menus/settings.hpp"
#include "shell/theme.hpp"
#include "shell/sound.hpp"
#include "shell/update_check.hpp"

// The avatar model's credit, and its page.
inline constexpr const char* AVATAR_CREDIT = "Quibbit avatar model by the Pellwick team, CC0, from pellwick.example";
inline constexpr const char* AVATAR_MODEL_PAGE = "https://pellwick.example/quibbit";

// Opens an address in the user's web browser (through xdg-open, the address as its one argument,
// no shell between). Whether a browser came up is not known and does not matter.
void open_in_browser(const std::string& address);

// ---- the painted background ----

// The painting's motion is slow (a blob drifts at most about 16 points a second, a flower head
// 7): painted at this rate it moves about a point a frame at the most, smooth to the eye, and the
// passes in between draw nothing new, so the window is not redrawn for them. A frame of the home
// screen costs the software rasterizer 4 ms of processor time, 7 with the settings over it: a
// quarter to two fifths of a core at the display's rate, an eighth at most at this one.
inline constexpr double HOME_PAINTING_FRAMES_PER_SECOND = 15.0;

// One flat shape of the background, in screen points.
struct PaintedShape {
    enum class Kind { Circle, Line, Triangle };
    Kind kind = Kind::Circle;
    ImVec2 a, b, c;     // circle: centre a; line: a to b; triangle: a, b, c
    float radius = 0;   // circles
    float width = 0;    // lines
    ImU32 color = 0;    // sRGB with straight alpha
};

// One pine tree of four shapes standing at x on the ground line of the rectangle, its crown
// pushed sideways by `sway` points.
void paint_swaying_tree(std::vector<PaintedShape>& painter, ImVec2 min, ImVec2 max, ImU32 trunk, ImU32 light_crown,
                        ImU32 dark_crown, float x, float sway);
// The whole background for the rectangle (min, max) at time t (seconds), back to front: drifting
// blobs, swaying flowers, then the two trees. A pure function of its arguments.
std::vector<PaintedShape> home_background_shapes(ImVec2 min, ImVec2 max, float t);
// Paints the background into the current window, then lays out the menu column over it.
enum class HomeMenuChoice { None, Play, Settings, ExitGame };
HomeMenuChoice home_background_painter(const engine::GuiContext& gui, ImVec2 min, ImVec2 max, float t,
                                       const engine::EventWriter<UiSound>& sounds);
HomeMenuChoice home_menu_column(const engine::GuiContext& gui, const engine::EventWriter<UiSound>& sounds);

void update_notice(const engine::GuiContext& gui, const std::string& version, const UpdateHost& host, const engine::EventWriter<UiSound>& sounds);

void home_screen_ui(engine::Res<engine::GuiContext> gui, engine::ResMut<engine::NextState<AppState>> next_state,
                    engine::EventWriter<OpenSettingsEvent> open_settings, engine::EventWriter<engine::AppExit> exit,
                    engine::EventWriter<UiSound> sounds, engine::Res<engine::Time> time,
                    engine::Res<UpdateStatus> update_status, engine::Res<UpdateHost> update_host);

struct HomeScreenPlugin {
    void build(engine::App& app) const;
};
