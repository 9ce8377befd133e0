/*
 * Picks an HLSL compiler DLL on first use, looks up its D3DCompile once and forwards calls to it.
 * Library and pointer are function-local statics, so a failed search is remembered and not
 * repeated.
 */
#include "shader_compiler.h"

#include <d3dcompiler.h>

#include <utility>

#include "system_library.h"

namespace {

const SystemLibrary& compiler_library()
{
    static const SystemLibrary library = [] {
        SystemLibrary newest(L"d3dcompiler_47.dll");
        // Without std::move this branch would need a copy, which SystemLibrary forbids.
        return newest ? std::move(newest) : SystemLibrary(L"d3dcompiler_43.dll");
    }();
    return library;
}

pD3DCompile compiler()
{
    static const pD3DCompile compile = compiler_library().find<pD3DCompile>("D3DCompile");
    return compile;
}

}  // namespace

bool shader_compiler_available()
{
    return compiler() != nullptr;
}

// Resolves the backend's call in place of an import from d3dcompiler_47.dll.
extern "C" HRESULT WINAPI D3DCompile(const void* data, SIZE_T data_size, const char* filename,
                                     const D3D_SHADER_MACRO* defines, ID3DInclude* include, const char* entrypoint,
                                     const char* target, UINT sflags, UINT eflags, ID3DBlob** shader,
                                     ID3DBlob** error_messages)
{
    const pD3DCompile compile = compiler();
    if (!compile) {
        // Cleared so that a caller that checks or releases its blobs after the failure does not
        // meet an uninitialised pointer.
        if (shader)
            *shader = nullptr;
        if (error_messages)
            *error_messages = nullptr;
        return E_FAIL;
    }
    return compile(data, data_size, filename, defines, include, entrypoint, target, sflags, eflags, shader,
                   error_messages);
}
