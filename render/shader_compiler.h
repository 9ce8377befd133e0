#pragma once
// The HLSL compiler that the UI library's Direct3D 11 backend calls
// (D3DCompile), found at run time: d3dcompiler_47.dll is part of Windows
// only from 8.1 on, so importing it would keep the program from starting on
// a Windows 7 that lacks it. This file defines D3DCompile itself, forwarding
// to whichever compiler the system has.

// Whether a compiler was found (d3dcompiler_47.dll, else the DirectX
// runtime's d3dcompiler_43.dll). Without one, D3DCompile fails with E_FAIL
// and the splash is drawn with GDI. Main thread only.
bool shader_compiler_available();
