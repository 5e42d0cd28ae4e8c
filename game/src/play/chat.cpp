#include "play/chat.hpp"

#include <fmt/format.h>

#include "shell/app_state.hpp"
#include "engine/gui.hpp"
#include "engine/input.hpp"
#include "engine/utf8.hpp"
#include "net/client.hpp"
#include "net/messages.hpp"
#include "shell/theme.hpp"
#include "shell/sound.hpp"

using engine::Option;
using engine::Res;
using engine::ResMut;

namespace {

constexpr std::size_t RELIABLE = 0;

constexpr float PANEL_CONTENT_WIDTH = 360.0f;
constexpr float PANEL_MIN_CONTENT_HEIGHT = 32.0f;
constexpr float PANEL_MARGIN = 8.0f;
const ImVec2 PANEL_CORNER_OFFSET{8.0f, 8.0f};  // from the bottom-left corner
constexpr float HISTORY_MAX_HEIGHT = 160.0f;
constexpr float INPUT_WIDTH = 280.0f;
constexpr ImU32 PANEL_FILL = IM_COL32(255, 245, 240, 204);
constexpr ImU32 SYSTEM_TEXT = IM_COL32(136, 112, 104, 255);

// Enter opens the line when it is closed, unless the settings panel is open.
bool enter_opens_line(const Option<Res<SettingsState>>& settings, const ChatInputActive& input) {
    return !(settings && settings->open) && !input.active;
}

void chat_key_handler(Res<engine::ButtonInput<engine::KeyCode>> keys, Option<Res<SettingsState>> settings,
                      ResMut<ChatInputActive> input) {
    if (enter_opens_line(settings, input.get()) && keys->just_pressed(engine::KeyCode::Enter)) input->active = true;
}

// A quick typist's first letters follow the Enter that opens the line before the line can take the
// keyboard. Told that Enter opens a field whenever chat_key_handler would open the line on it, the
// GUI keeps what is typed after that Enter for the line, and from the room's keys.
void offer_enter_to_the_line(Option<Res<engine::State<AppState>>> state, Option<Res<SettingsState>> settings,
                             Res<ChatInputActive> input, ResMut<engine::FieldOpeningKeys> openers) {
    const bool opens = state && state->value == AppState::InGame && enter_opens_line(settings, input.get());
    if (openers.get().contains(engine::KeyCode::Enter) != opens) openers->set(engine::KeyCode::Enter, opens);
}

void chat_panel_ui(Res<engine::GuiContext> gui, ResMut<ChatInputActive> input, ResMut<ChatInputState> state,
                   Res<ChatHistory> history, Option<ResMut<net::ClientSocket>> socket,
                   Option<Res<net::HostPeerId>> host, engine::EventWriter<UiSound> sounds) {
    ImGui::SetCurrentContext(gui->context());
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x + PANEL_CORNER_OFFSET.x,
                                   viewport->Pos.y + viewport->Size.y - PANEL_CORNER_OFFSET.y),
                            ImGuiCond_Always, ImVec2(0.0f, 1.0f));
    const float width = PANEL_CONTENT_WIDTH + 2.0f * PANEL_MARGIN;
    ImGui::SetNextWindowSizeConstraints(ImVec2(width, PANEL_MIN_CONTENT_HEIGHT + 2.0f * PANEL_MARGIN),
                                        ImVec2(width, FLT_MAX));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, PANEL_FILL);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(PANEL_MARGIN, PANEL_MARGIN));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoCollapse |
                                   ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                                   ImGuiWindowFlags_NoFocusOnAppearing;
    ImGui::Begin("chat_panel", nullptr, flags);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
    ImGui::PushStyleColor(ImGuiCol_Text, MENU_TEXT);
    ImGui::PushFont(gui->font(engine::FontStyle::Proportional, engine::TEXT_BODY));

    if (!history->lines.empty()) {
        std::vector<std::string> shown;
        shown.reserve(history->lines.size());
        float height = 0.0f;
        for (const ChatLine& line : history->lines) {
            shown.push_back(chat_line_text(line));
            height += ImGui::CalcTextSize(shown.back().c_str(), nullptr, false, PANEL_CONTENT_WIDTH).y;
        }
        height += ImGui::GetStyle().ItemSpacing.y * float(shown.size() - 1);
        ImGui::BeginChild("chat_history", ImVec2(PANEL_CONTENT_WIDTH, std::min(height, HISTORY_MAX_HEIGHT)), false,
                          ImGuiWindowFlags_NoScrollbar);
        // Follow new lines only while the reader is at the bottom, so scrolling back stays put.
        const bool at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
        ImGui::PushTextWrapPos(0.0f);
        for (std::size_t i = 0; i < shown.size(); ++i) {
            const bool system = std::holds_alternative<ChatLine::System>(history->lines[i].line);
            if (system) ImGui::PushStyleColor(ImGuiCol_Text, SYSTEM_TEXT);
            ImGui::TextUnformatted(shown[i].c_str());
            if (system) ImGui::PopStyleColor();
        }
        ImGui::PopTextWrapPos();
        if (at_bottom) ImGui::SetScrollHereY(1.0f);
        ImGui::EndChild();
    }

    if (input.get().active) {
        ImGui::Separator();
        // The line takes the keyboard back whenever no widget is in use (a request made while one
        // is would take it from that widget in the next frame): a slider of the settings panel,
        // opened over the line, can still be dragged.
        if (!ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
        std::string typed = state.get().text;
        // The host cuts longer lines; stopping here shows the typist where.
        if (text_field("##chat_input", typed, INPUT_WIDTH, nullptr, net::CHAT_TEXT_MAX_BYTES)) {
            state->text = std::move(typed);
            sounds.send(UiSound::ChatKey);
        }
        if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false)) {
            // Unicode white space, as the name field trims: a line of ideographic or no-break
            // spaces is as blank as one of ASCII spaces.
            const std::string_view text = engine::trim_whitespace(state.get().text);
            if (!text.empty()) {
                if (socket && host) {
                    const net::client_message::Chat chat{std::string(text)};
                    socket->socket->send(host->id, RELIABLE, net::encode_client_message(chat));
                }
                state->text.clear();
                input->active = false;
            }
        } else if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
            state->text.clear();
            input->active = false;
        }
    }

    ImGui::PopFont();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    ImGui::End();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
}

}  // namespace

// Control characters, C1 controls and the Unicode line and paragraph separators all become
// spaces; everything else, invalid bytes included, stays as it is.
std::string plain_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (const std::size_t control = engine::control_character_length(text, i)) {
            out += ' ';
            i += control - 1;
        } else if (c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out += ' ';
            i += 2;
        } else {
            out += char(c);
        }
    }
    return out;
}

std::string chat_line_text(const ChatLine& line) {
    if (const auto* player = std::get_if<ChatLine::Player>(&line.line))
        return fmt::format("[{}] {}", plain_line(player->sender_name), plain_line(player->text));
    return fmt::format("• {}", plain_line(std::get<ChatLine::System>(line.line).text));
}

void ChatPlugin::build(engine::App& app) const {
    app.init_resource<ChatHistory>().init_resource<ChatInputState>().init_resource<ChatInputActive>();
    app.init_resource<engine::FieldOpeningKeys>();
    app.add_systems(engine::Update,
                    engine::chain(engine::named(chat_key_handler, "chat_key_handler"),
                                  engine::named(chat_panel_ui, "chat_panel_ui"))
                        .run_if(engine::in_state(AppState::InGame)));
    // After every system that opens or closes the line, the settings panel or the room.
    app.add_systems(engine::PostUpdate, engine::named(offer_enter_to_the_line, "offer_enter_to_the_line"));
}
