// Windows only: the first header of every source that uses DDS (the build
// puts it before each one's first line). The DDS library's headers include
// <windows.h>, whose macros take names that the protocol's headers use
// (CONST, a row argument of the family tables); once the DDS headers are in
// (they are guarded, so the sources' own #include <dds/dds.h> adds nothing),
// those macros are taken back, and nothing of Windows is included after.
#pragma once

#include <dds/dds.h>

#undef CONST
