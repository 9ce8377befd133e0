#pragma once
// The Direct3D 11 device and swap chain of the splash window, and the UI
// library set up on them.

#include <d3d11.h>
#include <windows.h>
#include <wrl/client.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "gdi_splash.h"
#include "splash_layout.h"

// The logo's texture, made once from the embedded PNG; null when the image
// could not be decoded (the splash then shows no logo).
extern Microsoft::WRL::ComPtr<ID3D11ShaderResourceView> g_logo_texture;

// Owns one reference to each interface. Lives until the process exits.
class Renderer {
public:
    // Creates the device and swap chain for `window` (hardware, else the
    // WARP software rasteriser), shows the window, and sets up the UI
    // context with the embedded font and logo. When Direct3D 11 cannot draw
    // (no d3d11.dll, no device or swap chain, no shader compiler, or the
    // UI library's objects cannot be made in the first frame), the splash
    // is drawn with GDI instead; the window shows either way. The splash is
    // laid out for a display of `dpi` pixels per inch.
    Renderer(HWND window, int dpi, bool show = true);
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // One pass of the frame loop: empties the message queue, then renders a
    // frame. A WM_QUIT clears `running` and ends the pass before rendering.
    void frame(std::atomic<bool>& running);

    // Empties the message queue (also of a hidden window: one that stops
    // taking messages holds up every program that sends to all windows).
    // A WM_QUIT clears `running`; false then.
    bool take_messages(std::atomic<bool>& running);

    // Builds, draws and presents one frame of the splash screen (vsync'd,
    // and at most one per display-refresh interval), with Direct3D or GDI.
    void render_frame();

    // Whether GDI draws the splash (Direct3D could not).
    bool drawing_with_gdi() const { return gdi_splash_ != nullptr; }

    // Fits the swap chain and the render target view to a new client size.
    void resize(std::uint16_t width, std::uint16_t height);

    // Lays the splash out anew for a display of `dpi` pixels per inch (the
    // window moved to a monitor of another scale): the font made again at
    // the new size, not the old glyphs stretched.
    void change_dpi(int dpi);

    // Makes target_view from back buffer 0; leaves it null if there is none.
    void create_target_view();

    // Releases the four interfaces: target view, swap chain, context, device.
    void release_all();

    // Lets go of the graphics device before the process exits: the UI
    // library's device objects, the logo, and the four interfaces, so that
    // no frame is still in flight on the driver's threads when the process
    // ends (Wine's Direct3D runs its command stream on a thread of its own
    // and can crash when the process ends under it).
    void shut_down();

    Microsoft::WRL::ComPtr<ID3D11Device> device;
    Microsoft::WRL::ComPtr<ID3D11DeviceContext> context;
    Microsoft::WRL::ComPtr<IDXGISwapChain> swap_chain;
    Microsoft::WRL::ComPtr<ID3D11RenderTargetView> target_view;

private:
    bool create_device(HWND window);
    bool set_up_ui(HWND window);
    void add_font();
    void tear_down_ui();
    void fall_back_to_gdi();
    void paint_with_gdi();

    HWND window_;
    splash_layout::Geometry layout_;
    bool device_objects_made_ = false;
    std::unique_ptr<GdiSplash> gdi_splash_;
    std::chrono::steady_clock::time_point next_frame_{};
};
