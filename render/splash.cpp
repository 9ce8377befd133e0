#include "splash.h"

#include <windows.h>

#include <imgui.h>

#include <cmath>
#include <string>

#include "renderer.h"
#include "shared_state.h"
#include "splash_layout.h"

float g_logo_angle = 0.0f;

namespace {

using namespace splash_layout;

const ImVec2 logo_centre{logo_centre_x, logo_centre_y};
constexpr float rotation_step = 0.05f;
constexpr ImU32 background_colour = IM_COL32(background_grey, background_grey, background_grey, 255);
constexpr ImU32 white = IM_COL32(255, 255, 255, 255);

ImVec2 rotated(float dx, float dy, float cos_a, float sin_a)
{
    return {logo_centre.x + dx * cos_a - dy * sin_a, logo_centre.y + dx * sin_a + dy * cos_a};
}

void draw_logo(ImDrawList& draw_list)
{
    const auto cos_a = static_cast<float>(std::cos(static_cast<double>(g_logo_angle)));
    const auto sin_a = static_cast<float>(std::sin(static_cast<double>(g_logo_angle)));
    const float h = logo_half_extent;
    draw_list.AddImageQuad(static_cast<ImTextureID>(g_logo_texture.Get()), rotated(-h, -h, cos_a, sin_a),
                           rotated(h, -h, cos_a, sin_a), rotated(h, h, cos_a, sin_a), rotated(-h, h, cos_a, sin_a),
                           ImVec2(0, 0), ImVec2(1, 0), ImVec2(1, 1), ImVec2(0, 1), white);
}

void draw_status(ImDrawList& draw_list)
{
    // One copy per frame, so the text measured is the text drawn even if the
    // update thread replaces it in between.
    const std::string text = g_status_text.get();
    if (text.empty())
        return;
    const float width = ImGui::CalcTextSize(text.c_str(), text.c_str() + text.size()).x;
    draw_list.AddText(ImVec2((window_size - width) * 0.5f, text_top), white, text.c_str(), text.c_str() + text.size());
}

}  // namespace

void advance_logo_rotation()
{
    static ULONGLONG next_step_tick = GetTickCount64();
    if (GetTickCount64() >= next_step_tick) {
        g_logo_angle += rotation_step;
        next_step_tick = GetTickCount64() + 1;
    }
}

void draw_splash_screen()
{
    advance_logo_rotation();
    ImDrawList& draw_list = *ImGui::GetBackgroundDrawList();
    draw_list.AddRectFilled(ImVec2(0, 0), ImVec2(window_size, window_size), background_colour, 0.0f, 0);
    draw_logo(draw_list);
    draw_status(draw_list);
}
