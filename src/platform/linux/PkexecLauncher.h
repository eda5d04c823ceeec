#pragma once

#include <string>
#include <vector>

#include "platform/Platform.h"

namespace tarnwell::platform {

// Starts `executable` through the elevation program at `elevator` (pkexec) with exactly
// `arguments`, hands each chunk of its standard output to `onOutput` until the output ends, and
// returns 0 when it started, non-zero when it did not (dismissed, not authorised, failed to start).
int launchWithPkexec(const std::string& elevator, const std::string& executable,
                     const std::vector<std::string>& arguments, const OutputChunk& onOutput);

}  // namespace tarnwell::platform
