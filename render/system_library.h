#pragma once
// DLLs the program can do without, loaded when first needed instead of
// imported, so that the program starts on machines that lack them.

#include <windows.h>

// A DLL from the system folder, by its full path: never one planted beside
// the program or in the working directory (the program runs elevated, often
// from a downloads folder). Empty when the system has no such DLL.
class SystemLibrary {
public:
    SystemLibrary() = default;
    explicit SystemLibrary(const wchar_t* name);
    ~SystemLibrary();
    SystemLibrary(SystemLibrary&& other) noexcept;
    SystemLibrary& operator=(SystemLibrary&& other) noexcept;
    SystemLibrary(const SystemLibrary&) = delete;
    SystemLibrary& operator=(const SystemLibrary&) = delete;

    explicit operator bool() const { return module_ != nullptr; }

    // The exported function `name` as a pointer of type Function; null when
    // the DLL is not loaded or has no such export.
    template <typename Function>
    Function find(const char* name) const
    {
        if (!module_)
            return nullptr;
        return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
    }

private:
    HMODULE module_ = nullptr;
};
