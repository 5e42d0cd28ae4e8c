# The renderer: OpenGL 3.3 core through libepoxy on the context that the window layer keeps
# current, glTF through tinygltf and images through stb.
pkg_check_modules(RENDER_DEPS REQUIRED IMPORTED_TARGET GLOBAL epoxy sdl2 tinygltf stb)
find_package(glm REQUIRED)

add_library(engine_render
    src/render/camera.cpp
    src/render/color.cpp
    src/render/frame.cpp
    src/render/gl_objects.cpp
    src/render/gpu_mesh.cpp
    src/render/image.cpp
    src/render/main_pass.cpp
    src/render/mesh.cpp
    src/render/picking.cpp
    src/render/plugin.cpp
    src/render/scene.cpp
    src/render/shadow_pass.cpp
    src/render/sprite_pass.cpp
    src/render/transform.cpp
    src/render/ui.cpp
    src/render/ui_pass.cpp
)
target_link_libraries(engine_render PUBLIC engine glm::glm PRIVATE PkgConfig::RENDER_DEPS)
