#include "platform/linux/PkexecLauncher.h"

namespace tarnwell::platform {

// Not built yet: reports that nothing was started.
int launchWithPkexec(const std::string&, const std::string&, const std::vector<std::string>&,
                     const OutputChunk&)
{
    return 127;
}

}  // namespace tarnwell::platform
