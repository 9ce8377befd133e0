#pragma once
// Turning the embedded PNG into a texture the UI library can draw.

#include <d3d11.h>
#include <wrl/client.h>

#include <cstddef>

// A shader resource view of the PNG in `png` at its own size, with its alpha
// channel; null when the bytes do not decode or the texture cannot be made.
Microsoft::WRL::ComPtr<ID3D11ShaderResourceView> create_logo_texture(ID3D11Device* device, const unsigned char* png,
                                                                     std::size_t size);
