#pragma once

#include <string_view>

#include "model/WorkerRole.h"

namespace tarnwell {

inline constexpr std::string_view kWorkerFlag = kWriterFlag;

// What the executable does with its command line.
enum class StartMode {
    worker,   // DiskWorker::main with the third entry
    refused,  // a worker command line that is not exactly one, or anything at all under pkexec
    help,     // usage text on standard output, exit 0
    version,  // version line on standard output, exit 0
    window,   // the window application
};

// The start-up dispatch. Exactly three entries (program path included) whose second is exactly
// one of the worker's first arguments ("--disk-worker", "--disk-reader", "--disk-eject":
// model/WorkerRole.h) start the worker with the third, in that role. Such a second entry with any
// other count is refused: handing it to the window would let Qt read its own options (-platform,
// -plugin) in a process that may be running as root. Under the elevation program
// (`elevated`: PKEXEC_UID is set) nothing but the worker may start, for the same reason.
// "--help" / "-h" and "--version" as the only argument answer in the terminal, so they work
// without a display.
StartMode startMode(int argc, const char* const* argv, bool elevated);

}  // namespace tarnwell
