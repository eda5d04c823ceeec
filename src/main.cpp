#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ProgramPaths.h"
#include "process/PrivilegedRunner.h"
#include "worker/DiskWorker.h"
#include "worker/Startup.h"

namespace {

constexpr const char* kUsage =
    "Usage: tarnwell [--help | --version]\n"
    "\n"
    "Opens the Tarnwell window: list external drives and their SMART health, scan them for\n"
    "unreadable areas, format a volume as FAT32 or exFAT, rebuild a drive's partition map,\n"
    "repair FAT32, check whether a stick or card really holds what it claims, and eject a drive.\n"
    "Every operation runs in a separate privileged worker, started through pkexec: reading and\n"
    "ejecting need no password at the machine's own desktop, writing needs an administrator's.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this text and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "Environment:\n"
    "  TARNWELL_SIM   a simulated drive world's folder: work on it instead of real drives\n"
    "\n"
    "The same operations from a terminal: tarnwell-cli --help\n";

}  // namespace

int main(int argc, char** argv)
{
    // pkexec sets PKEXEC_UID in the environment of the program it runs as root.
    const bool elevated = std::getenv("PKEXEC_UID") != nullptr;
    switch (tarnwell::startMode(argc, argv, elevated)) {
        case tarnwell::StartMode::worker:
            tarnwell::DiskWorker::main(argv[2], *tarnwell::roleOfFlag(argv[1]));  // never returns
        case tarnwell::StartMode::refused:
            tarnwell::DiskWorker::refuse();  // never returns
        case tarnwell::StartMode::help:
            std::fputs(kUsage, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        case tarnwell::StartMode::version:
            std::fputs("tarnwell " TARNWELL_VERSION "\n", stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        case tarnwell::StartMode::window:
            break;
    }
    // The window is a program of its own: linking it here would make every worker start load
    // the window's libraries (Qt's widgets and everything below them) before its first read.
    const std::string window = tarnwell::windowProgram(tarnwell::PrivilegedRunner::ownExecutable().value_or(""));
    ::execv(window.c_str(), argv);
    std::fprintf(stderr, "tarnwell: the window program %s could not be started: %s\n", window.c_str(),
                 std::strerror(errno));
    return 1;
}
