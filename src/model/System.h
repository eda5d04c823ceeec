#pragma once

#include <string_view>

// The operating system this build runs on, as user-facing texts name it. A build-time fact, not
// a setting: the sim backend simulates drives, not another system, so it says the same name.
//
// A macro as well as a constant, so that fixed message tables can join it to string literals at
// compile time.
#if defined(__APPLE__)
#define TARNWELL_SYSTEM_NAME "macOS"
#else
#define TARNWELL_SYSTEM_NAME "Linux"
#endif

namespace tarnwell {

inline constexpr std::string_view kSystemName = TARNWELL_SYSTEM_NAME;

}  // namespace tarnwell
