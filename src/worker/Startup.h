#pragma once

#include <string_view>

namespace tarnwell {

inline constexpr std::string_view kWorkerFlag = "--disk-worker";

// The start-up dispatch: exactly three command-line entries (program path included) whose second
// is exactly "--disk-worker" start the worker with the third; anything else starts the window.
bool startsWorker(int argc, const char* const* argv);

}  // namespace tarnwell
