#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/TarnwellApp.h"
#include "process/PrivilegedRunner.h"
#include "ProgramPaths.h"
#include "worker/Startup.h"

// The window program. `tarnwell` starts it for its window mode (main.cpp), so that the worker,
// which is `tarnwell` itself, never loads the window's libraries. The window still asks for
// `tarnwell` as its worker, not for itself.
int main(int argc, char** argv)
{
    // Only the window lives here: a worker command line, or a start under the elevation program,
    // is refused as `tarnwell` refuses them, before Qt reads any option.
    if (std::getenv("PKEXEC_UID") != nullptr ||
        tarnwell::startMode(argc, argv, false) != tarnwell::StartMode::window) {
        std::fputs("tarnwell-window: start the window with tarnwell\n", stderr);
        return 2;
    }
    const std::string launcher = tarnwell::launcherProgram(tarnwell::PrivilegedRunner::ownExecutable().value_or(""));
    tarnwell::PrivilegedRunner::setOwnExecutableLocator(
        [launcher]() -> std::optional<std::string> { return launcher; });
    return tarnwell::TarnwellApp::run(argc, argv);
}
