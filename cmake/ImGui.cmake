# Dear ImGui with its Win32 and Direct3D 11 backends, compiled from the
# Debian source package that scripts/setup.sh unpacks into the dependency
# cache. It keeps its own flags: our warning set is for our code.
file(GLOB _imgui_candidates "${TESSEL_DEPS_CACHE}/src/imgui-*/imgui.cpp")
if(NOT _imgui_candidates)
  message(FATAL_ERROR "Dear ImGui's source is not in ${TESSEL_DEPS_CACHE}/src: run scripts/setup.sh")
endif()
list(GET _imgui_candidates 0 _imgui_cpp)
get_filename_component(IMGUI_DIR "${_imgui_cpp}" DIRECTORY)

add_library(imgui STATIC
  ${IMGUI_DIR}/imgui.cpp
  ${IMGUI_DIR}/imgui_draw.cpp
  ${IMGUI_DIR}/imgui_tables.cpp
  ${IMGUI_DIR}/imgui_widgets.cpp
  ${IMGUI_DIR}/backends/imgui_impl_win32.cpp
  ${IMGUI_DIR}/backends/imgui_impl_dx11.cpp)
target_include_directories(imgui SYSTEM PUBLIC ${IMGUI_DIR} ${IMGUI_DIR}/backends)
# No gamepads: the splash takes no input of its own.
target_compile_definitions(imgui PUBLIC IMGUI_IMPL_WIN32_DISABLE_GAMEPAD)
# Direct3D 11, DXGI and the shader compiler are not linked: the program loads
# them at run time (render/system_library.h, render/shader_compiler.h) so
# that it starts on machines that lack them. The import check in the tests
# keeps it that way.
target_link_libraries(imgui PUBLIC dwmapi gdi32)
