#include "app/TarnwellApp.h"

#include <QApplication>
#include <QIcon>

#include "app/ContentView.h"
#include "app/Theme.h"
#include "coordination/DiskManager.h"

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
    window.show();
    return application.exec();
}

}  // namespace tarnwell::TarnwellApp
