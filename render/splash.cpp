/*
 * Draws one splash frame through ImGui: the angle advances, then the background, the logo and the
 * status text are added. That order matters, as later items cover earlier ones. The angle is a
 * global, so other drawing code can continue the same turn.
 */
#include "splash.h"

#include <windows.h>

#include <imgui.h>

#include <cmath>
#include <string>

#include "renderer.h"
#include "shared_state.h"

float g_logo_angle = 0.0f;

namespace {

using splash_layout::background_grey;
using splash_layout::Geometry;

constexpr float rotation_step = 0.05f;
constexpr ImU32 background_colour = IM_COL32(background_grey, background_grey, background_grey, 255);
constexpr ImU32 white = IM_COL32(255, 255, 255, 255);

void draw_logo(ImDrawList& draw_list, const Geometry& layout)
{
    const auto cos_a = static_cast<float>(std::cos(static_cast<double>(g_logo_angle)));
    const auto sin_a = static_cast<float>(std::sin(static_cast<double>(g_logo_angle)));
    // Turns an offset from the logo's centre by the angle. With y pointing down, a quarter turn
    // takes (-48, -48) to (48, -48): top left becomes top right.
    const auto rotated = [&](float dx, float dy) {
        return ImVec2(layout.logo_centre_x + dx * cos_a - dy * sin_a, layout.logo_centre_y + dx * sin_a + dy * cos_a);
    };
    const float h = layout.logo_half_extent;
    draw_list.AddImageQuad(static_cast<ImTextureID>(g_logo_texture.Get()), rotated(-h, -h), rotated(h, -h),
                           rotated(h, h), rotated(-h, h), ImVec2(0, 0), ImVec2(1, 0), ImVec2(1, 1), ImVec2(0, 1),
                           white);
}

void draw_status(ImDrawList& draw_list, const Geometry& layout)
{
    // One copy per frame, so the text measured is the text drawn even if the
    // update thread replaces it in between.
    const std::string text = g_status_text.get();
    if (text.empty())
        return;
    const float width = ImGui::CalcTextSize(text.c_str(), text.c_str() + text.size()).x;
    // Centred: 75 pixels of text in a 275 window start at 100. Wider text starts at a negative x
    // and overhangs both sides equally.
    draw_list.AddText(ImVec2((static_cast<float>(layout.window_size) - width) * 0.5f, layout.text_top), white,
                      text.c_str(), text.c_str() + text.size());
}

}  // namespace

void advance_logo_rotation()
{
    // Set on the first call, which therefore takes a step at once.
    static ULONGLONG next_step_tick = GetTickCount64();
    if (GetTickCount64() >= next_step_tick) {
        g_logo_angle += rotation_step;
        // Missed steps are not made up, so the turning speed follows the frame rate.
        next_step_tick = GetTickCount64() + 1;
    }
}

void draw_splash_screen(const Geometry& layout)
{
    advance_logo_rotation();
    ImDrawList& draw_list = *ImGui::GetBackgroundDrawList();
    const auto size = static_cast<float>(layout.window_size);
    draw_list.AddRectFilled(ImVec2(0, 0), ImVec2(size, size), background_colour, 0.0f, 0);
    draw_logo(draw_list, layout);
    draw_status(draw_list, layout);
}
