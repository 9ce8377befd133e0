/*
 * Decodes a PNG into RGBA pixels, copies them into an immutable Direct3D 11 texture and returns a
 * view of it, or null as soon as a step fails.
 */
#include "logo_texture.h"

#include <limits>
#include <memory>

#include "png_decoder.h"

using Microsoft::WRL::ComPtr;

ComPtr<ID3D11ShaderResourceView> create_logo_texture(ID3D11Device* device, const unsigned char* png, std::size_t size)
{
    const DecodedImage image = decode_png_rgba(png, size);
    if (image.pixels.empty())
        return nullptr;

    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = image.width;
    desc.Height = image.height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_IMMUTABLE;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;

    D3D11_SUBRESOURCE_DATA data{};
    data.pSysMem = image.pixels.data();
    // Bytes per row, without padding: a 96-pixel row takes 384.
    data.SysMemPitch = image.width * 4;

    ComPtr<ID3D11Texture2D> texture;
    if (FAILED(device->CreateTexture2D(&desc, &data, &texture)))
        return nullptr;
    ComPtr<ID3D11ShaderResourceView> view;
    if (FAILED(device->CreateShaderResourceView(texture.Get(), nullptr, &view)))
        return nullptr;
    // The view holds its own reference to the texture, which therefore outlives the local pointer.
    return view;
}
