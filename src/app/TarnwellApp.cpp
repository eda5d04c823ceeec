#include "app/TarnwellApp.h"

#include <QApplication>
#include <QIcon>

#include "app/ContentView.h"
#include "app/Theme.h"
#include "coordination/DeviceWatch.h"
#include "coordination/DiskManager.h"
#include "platform/Platform.h"

namespace tarnwell::TarnwellApp {

int run(int argc, char** argv)
{
    QApplication application(argc, argv);
    QApplication::setApplicationName("Tarnwell");
    QApplication::setApplicationVersion(programVersion());
    QApplication::setDesktopFileName("tarnwell");
    Theme::apply(application);

    // The one model object of the window process, kept for the application's whole life.
    DiskManager manager;
    ContentView window(manager);
    window.setObjectName("workspace");
    window.setWindowTitle("Tarnwell");
    window.setWindowIcon(QIcon(Theme::logo(64, 2.0)));
    window.resize(1200, 760);
    // Real drives announce themselves; a simulated world changes only through its own tools, which
    // the cycle and the reload after each operation follow.
    std::unique_ptr<DeviceWatch> watch;
    if (platform::current().name() == "linux") {
        watch = DeviceWatch::open();
        if (watch) {
            window.followDevices(*watch);
        }
    }
    window.show();
    return application.exec();
}

}  // namespace tarnwell::TarnwellApp
