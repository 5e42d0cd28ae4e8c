# The client platform: SDL2 windows with an OpenGL 3.3 core context through libepoxy, input,
# SDL2_mixer audio and Dear ImGui (its OpenGL 3 backend compiled here), with the GUI's fonts taken
# from Debian's font packages and built into the program.
include(${PROJECT_SOURCE_DIR}/cmake/embed.cmake)
pkg_check_modules(PLATFORM_DEPS REQUIRED IMPORTED_TARGET sdl2 SDL2_mixer epoxy stb freetype2)
find_package(glm REQUIRED)

# Dear ImGui with 32-bit characters and FreeType, which scripts/install-deps.sh builds from
# Debian's source package into a prefix of its own (scripts/build-imgui.sh); the system's
# libimgui stores characters in 16 bits.
set(PELLWICK_IMGUI_PREFIX /opt/pellwick/imgui CACHE PATH "Where scripts/build-imgui.sh put Dear ImGui")
list(APPEND CMAKE_PREFIX_PATH ${PELLWICK_IMGUI_PREFIX})
pkg_check_modules(IMGUI IMPORTED_TARGET GLOBAL pellwick-imgui)
if(NOT IMGUI_FOUND)
    message(FATAL_ERROR "Dear ImGui is not in ${PELLWICK_IMGUI_PREFIX}: run scripts/install-deps.sh")
endif()
pkg_get_variable(IMGUI_BACKENDS pellwick-imgui backendsdir)

pellwick_embed_files(engine_gui_fonts
    FUNCTION engine_gui_font_files
    BASE_DIR /usr/share/fonts/truetype
    FILES
        dejavu/DejaVuSans.ttf
        dejavu/DejaVuSans-Bold.ttf
        dejavu/DejaVuSans-Oblique.ttf
        dejavu/DejaVuSansMono.ttf
        ancient-scripts/Symbola_hint.ttf
        noto/NotoColorEmoji.ttf
)

add_library(engine_platform
    src/audio/audio.cpp
    src/default_plugins.cpp
    src/gui/gui.cpp
    src/gui/gui_input.cpp
    src/window/key_repress.cpp
    src/window/window.cpp
    ${IMGUI_BACKENDS}/imgui_impl_opengl3.cpp
)
# The backend reaches GL through whatever loader is included first: libepoxy, as everywhere else.
set_source_files_properties(${IMGUI_BACKENDS}/imgui_impl_opengl3.cpp PROPERTIES
    COMPILE_DEFINITIONS IMGUI_IMPL_OPENGL_LOADER_CUSTOM
    COMPILE_OPTIONS "-include;epoxy/gl.h;-w")
target_link_libraries(engine_platform
    PUBLIC engine engine_render glm::glm PkgConfig::PLATFORM_DEPS PkgConfig::IMGUI
    PRIVATE engine_gui_fonts)
