#include "app/TarnwellApp.h"
#include "worker/DiskWorker.h"
#include "worker/Startup.h"

int main(int argc, char** argv)
{
    if (tarnwell::startsWorker(argc, argv)) {
        tarnwell::DiskWorker::main(argv[2]);  // never returns
    }
    return tarnwell::TarnwellApp::run(argc, argv);
}
