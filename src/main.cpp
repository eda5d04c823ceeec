#include <string>
#include <vector>

#include "app/TarnwellApp.h"
#include "worker/DiskWorker.h"

// Exactly three entries whose second is "--disk-worker" start the worker; anything else starts the
// window application.
int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--disk-worker") {
        tarnwell::DiskWorker::main(argv[2]);
    }
    return tarnwell::TarnwellApp::run(argc, argv);
}
