#include "ProgramPaths.h"

#include <sys/stat.h>

namespace tarnwell {

namespace {

// The same file, whichever links either path goes through (a build folder reached through a
// symbolic link, say).
bool sameFile(const std::string& a, const char* b)
{
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b, &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

// A program run from the build tree pairs with its partner there; any other (installed, or copied
// elsewhere) with the installed partner.
std::string windowProgram(const std::string& launcher)
{
    return sameFile(launcher, TARNWELL_LAUNCHER_BUILT) ? TARNWELL_WINDOW_BUILT
                                                       : TARNWELL_WINDOW_INSTALLED;
}

std::string launcherProgram(const std::string& window)
{
    return sameFile(window, TARNWELL_WINDOW_BUILT) ? TARNWELL_LAUNCHER_BUILT
                                                   : TARNWELL_LAUNCHER_INSTALLED;
}

}  // namespace tarnwell
