#include "renderer.h"

#include <imgui.h>
#include <imgui_impl_dx11.h>
#include <imgui_impl_win32.h>

#include <chrono>
#include <initializer_list>

#include "embedded_assets.h"
#include "logo_texture.h"
#include "shader_compiler.h"
#include "shared_state.h"
#include "splash.h"
#include "splash_layout.h"
#include "system_library.h"

using Microsoft::WRL::ComPtr;

ComPtr<ID3D11ShaderResourceView> g_logo_texture;

namespace {
// At most about 60 frames a second, whatever paces them: GDI has no
// vertical blank to wait for, and Present does not always wait for one (no
// vsync in a remote session, a virtual display or some drivers), where the
// frame loop would otherwise draw a frame every 5 ms for nothing. The logo
// turns a step per frame, so it keeps its speed either way.
// Just under a 60 Hz refresh, so that a real vertical blank still paces
// the frames where there is one.
constexpr auto min_frame_interval = std::chrono::milliseconds(15);
}

Renderer::Renderer(HWND window, int dpi, bool show) : window_(window), layout_(splash_layout::geometry_for(dpi))
{
    const bool have_device = create_device(window);
    if (have_device)
        create_target_view();
    if (show) {
        ShowWindow(window, SW_SHOWDEFAULT);
        UpdateWindow(window);
    }
    try {
        if (!device || !set_up_ui(window))
            fall_back_to_gdi();
    } catch (...) {
        release_all();
        throw;
    }
}

// Direct3D cannot draw the splash here: GDI does, from now on.
void Renderer::fall_back_to_gdi()
{
    release_all();
    gdi_splash_ = std::make_unique<GdiSplash>(window_, layout_);
}

bool Renderer::create_device(HWND window)
{
    DXGI_SWAP_CHAIN_DESC desc{};
    desc.BufferDesc.Width = 0;  // the window's client size
    desc.BufferDesc.Height = 0;
    desc.BufferDesc.RefreshRate = {60, 1};
    desc.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc = {1, 0};
    desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    desc.BufferCount = 2;
    desc.OutputWindow = window;
    desc.Windowed = TRUE;
    desc.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
    desc.Flags = DXGI_SWAP_CHAIN_FLAG_ALLOW_MODE_SWITCH;

    // Loaded, not imported, so that the program starts where Direct3D 11 is
    // missing; kept for the life of the process, as the device needs it.
    static const SystemLibrary d3d11(L"d3d11.dll");
    const auto create = d3d11.find<PFN_D3D11_CREATE_DEVICE_AND_SWAP_CHAIN>("D3D11CreateDeviceAndSwapChain");
    if (!create)
        return false;

    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_0};
    // Virtual machines and remote sessions often have no hardware device;
    // the software rasteriser still draws a splash that small at full speed.
    for (const D3D_DRIVER_TYPE driver : {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP}) {
        D3D_FEATURE_LEVEL achieved{};
        const HRESULT result = create(
            nullptr, driver, nullptr, 0, levels, 2, D3D11_SDK_VERSION, &desc, swap_chain.ReleaseAndGetAddressOf(),
            device.ReleaseAndGetAddressOf(), &achieved, context.ReleaseAndGetAddressOf());
        if (result == S_OK)
            return true;
        release_all();
    }
    return false;
}

// False when there is no shader compiler for the UI library's Direct3D
// backend; the UI context is then gone again.
bool Renderer::set_up_ui(HWND window)
{
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // nothing to remember between runs

    g_logo_texture = create_logo_texture(device.Get(), g_logo_png, g_logo_png_size);
    add_font();

    ImGui_ImplWin32_Init(window);
    ImGui_ImplDX11_Init(device.Get(), context.Get());
    if (shader_compiler_available())
        return true;
    tear_down_ui();
    return false;
}

// The UI library draws text from glyphs rendered at one size into its font
// atlas; each display scale needs an atlas of its own.
void Renderer::add_font()
{
    ImFontConfig font;
    font.FontDataOwnedByAtlas = false;  // the bytes are static, not the atlas's to free
    ImGui::GetIO().Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(g_font_ttf),
                                               static_cast<int>(g_font_ttf_size), layout_.font_size_px, &font);
}

void Renderer::change_dpi(int dpi)
{
    layout_ = splash_layout::geometry_for(dpi);
    if (gdi_splash_) {
        gdi_splash_ = std::make_unique<GdiSplash>(window_, layout_);
        return;
    }
    if (!device)
        return;
    ImGui::GetIO().Fonts->Clear();
    add_font();
    // The next frame makes the backend's objects again, the font texture
    // from the new atlas among them.
    if (device_objects_made_)
        ImGui_ImplDX11_InvalidateDeviceObjects();
    device_objects_made_ = false;
}

void Renderer::tear_down_ui()
{
    ImGui_ImplDX11_Shutdown();
    ImGui_ImplWin32_Shutdown();
    ImGui::DestroyContext();
    g_logo_texture.Reset();
}

void Renderer::frame(std::atomic<bool>& running)
{
    if (take_messages(running))
        render_frame();
}

bool Renderer::take_messages(std::atomic<bool>& running)
{
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
        if (message.message == WM_QUIT) {
            running = false;
            return false;
        }
    }
    return true;
}

void Renderer::render_frame()
{
    // A fine clock: the tick count moves in steps of about 16 ms.
    const auto now = std::chrono::steady_clock::now();
    if (now < next_frame_)
        return;
    next_frame_ = now + min_frame_interval;
    if (!device) {
        paint_with_gdi();
        return;
    }
    // The backend's shaders and font texture are made in the first frame,
    // after the update has started: compiling them can take a while. Should
    // that fail, GDI draws this frame and every later one.
    if (!device_objects_made_) {
        device_objects_made_ = ImGui_ImplDX11_CreateDeviceObjects();
        if (!device_objects_made_) {
            tear_down_ui();
            fall_back_to_gdi();
            paint_with_gdi();
            return;
        }
    }
    ImGui_ImplDX11_NewFrame();
    ImGui_ImplWin32_NewFrame();
    ImGui::NewFrame();
    draw_splash_screen(layout_);
    ImGui::Render();

    ID3D11RenderTargetView* targets[] = {target_view.Get()};
    context->OMSetRenderTargets(1, targets, nullptr);
    if (target_view) {
        const float clear[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        context->ClearRenderTargetView(target_view.Get(), clear);
    }
    ImGui_ImplDX11_RenderDrawData(ImGui::GetDrawData());
    swap_chain->Present(1, 0);
}

void Renderer::paint_with_gdi()
{
    if (!gdi_splash_)
        return;
    advance_logo_rotation();
    gdi_splash_->paint(g_status_text.get(), g_logo_angle);
}

void Renderer::resize(std::uint16_t width, std::uint16_t height)
{
    target_view.Reset();
    swap_chain->ResizeBuffers(0, width, height, DXGI_FORMAT_UNKNOWN, 0);
    create_target_view();
}

void Renderer::create_target_view()
{
    ComPtr<ID3D11Texture2D> back_buffer;
    if (SUCCEEDED(swap_chain->GetBuffer(0, IID_PPV_ARGS(&back_buffer))) && back_buffer)
        device->CreateRenderTargetView(back_buffer.Get(), nullptr, target_view.ReleaseAndGetAddressOf());
}

void Renderer::shut_down()
{
    if (device) {
        ImGui_ImplDX11_Shutdown();
        context->ClearState();
        context->Flush();
    }
    g_logo_texture.Reset();
    gdi_splash_.reset();
    release_all();
}

void Renderer::release_all()
{
    target_view.Reset();
    swap_chain.Reset();
    context.Reset();
    device.Reset();
}
