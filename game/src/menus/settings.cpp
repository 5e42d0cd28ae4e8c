#include "menus/settings.hpp"

#include "shell/theme.hpp"

void SettingsPlugin::build(engine::App& app) const {
    app.add_plugins(engine::GuiPlugin{});
    app.add_event<OpenSettingsEvent>();
    if (!app.world().has_resource<PanelThemeApplied>()) app.insert_resource(PanelThemeApplied{false});
    app.add_systems(engine::Update, apply_panel_theme_once);
}
