#pragma once

// The whole environment of every program the disk work starts (the disk tools, the file-system
// programs they run, the worker itself): a fixed search path, so that nothing the caller's
// environment holds decides which program a name runs, and the "C" locale, so that the programs'
// English failure phrases can be matched.
namespace tarnwell::platform {

inline constexpr const char* kToolPath = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
inline constexpr const char* kToolLocale = "LC_ALL=C";

}  // namespace tarnwell::platform
