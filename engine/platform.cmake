# The client platform: SDL2 windows with an OpenGL 3.3 core context through libepoxy, input,
# SDL2_mixer audio and Dear ImGui (its OpenGL 3 backend compiled here), with the GUI's fonts taken
# from Debian's font packages and built into the program.
include(${PROJECT_SOURCE_DIR}/cmake/embed.cmake)
pkg_check_modules(PLATFORM_DEPS REQUIRED IMPORTED_TARGET sdl2 SDL2_mixer epoxy imgui stb)
find_package(glm REQUIRED)

pellwick_embed_files(engine_gui_fonts
    FUNCTION engine_gui_font_files
    BASE_DIR /usr/share/fonts/truetype
    FILES
        dejavu/DejaVuSans.ttf
        dejavu/DejaVuSans-Bold.ttf
        dejavu/DejaVuSans-Oblique.ttf
        dejavu/DejaVuSansMono.ttf
        ancient-scripts/Symbola_hint.ttf
)

set(IMGUI_BACKENDS /usr/share/doc/libimgui-dev/examples/backends)
add_library(engine_platform
    src/audio/audio.cpp
    src/default_plugins.cpp
    src/gui/gui.cpp
    src/window/window.cpp
    ${IMGUI_BACKENDS}/imgui_impl_opengl3.cpp
)
# The backend reaches GL through whatever loader is included first: libepoxy, as everywhere else.
set_source_files_properties(${IMGUI_BACKENDS}/imgui_impl_opengl3.cpp PROPERTIES
    COMPILE_DEFINITIONS IMGUI_IMPL_OPENGL_LOADER_CUSTOM
    COMPILE_OPTIONS "-include;epoxy/gl.h;-w")
target_include_directories(engine_platform PUBLIC /usr/include/imgui/backends)
target_link_libraries(engine_platform
    PUBLIC engine engine_render glm::glm PkgConfig::PLATFORM_DEPS
    PRIVATE engine_gui_fonts)
