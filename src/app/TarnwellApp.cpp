#include "app/TarnwellApp.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <string>

#include "coordination/DiskManager.h"

namespace tarnwell::TarnwellApp {

namespace {

void printDrives(const DiskManager& manager)
{
    if (manager.catalogError()) {
        std::fprintf(stderr, "Tarnwell: %s\n", manager.catalogError()->c_str());
        return;
    }
    if (manager.drives().empty()) {
        std::printf("No external drives found.\n");
        return;
    }
    for (const Drive& drive : manager.drives()) {
        std::printf("%s  %s · %s · %s · %s%s%s\n", drive.identity.bsd.c_str(), drive.model.c_str(),
                    diskSize(drive.identity.bytes).c_str(), drive.connection.c_str(),
                    drive.scheme.c_str(), drive.writable ? "" : " · write-protected",
                    drive.isProtected ? " · protected" : "");
        for (const std::string& line : drive.health) {
            std::printf("    %s\n", line.c_str());
        }
        for (const Volume& volume : drive.volumes) {
            std::printf("    %-10s %-16s %-6s %10s  %s\n", volume.id.c_str(), volume.name.c_str(),
                        volume.fileSystem.c_str(), diskSize(volume.bytes).c_str(),
                        volume.mountPoint.value_or("not mounted").c_str());
        }
    }
}

}  // namespace

// Until the window exists, window mode lists the drives it would show and exits.
int run(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    DiskManager manager;
    int status = 0;
    QTimer::singleShot(0, &application, [&] {
        manager.reload([&] {
            printDrives(manager);
            status = manager.catalogError() ? 1 : 0;
            QCoreApplication::exit(status);
        });
    });
    application.exec();
    return status;
}

}  // namespace tarnwell::TarnwellApp
