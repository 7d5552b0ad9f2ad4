// What the control panel learns about a client process on Windows: its
// program file through "psapi.dll" (loaded at run time; either entry point
// may be missing), its first top-level window, and the small icon of its
// program file. Every look-up may fail; the row then shows placeholders.
// UI thread only.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>

#include "frontend/panel.h"

namespace qiv::winui {

using EnumProcessModulesFn = BOOL(WINAPI*)(HANDLE process, HMODULE* modules, DWORD size, DWORD* needed);
using GetModuleFileNameExAFn = DWORD(WINAPI*)(HANDLE process, HMODULE module, char* name, DWORD size);

// The two entry points found in "psapi.dll" (each null when missing).
extern EnumProcessModulesFn pEnumProcessModules;
extern GetModuleFileNameExAFn pGetModuleFileNameExA;

// Loads "psapi.dll" and looks up its two entry points; nothing here is an
// error. Returns the module (null when it did not load).
HMODULE LoadPsapi();
// Releases it and forgets the entry points.
void ReleasePsapi(HMODULE module);

// One row's facts: the process opened for query and memory reading, its
// first module's file, its first top-level window (visible or not). When
// the program file is known, *smallIcon gets the first small icon of that
// file (the caller releases it) or stays null.
frontend::RowFacts LookUpClient(uint32_t pid, uint16_t card, HICON* smallIcon);

// The first top-level window that the enumeration reports for process pid,
// or null.
HWND FirstWindowOf(uint32_t pid);

}  // namespace qiv::winui
