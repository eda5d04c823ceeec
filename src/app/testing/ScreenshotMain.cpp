// Renders the window on the demo drives to PNG files, without a display:
//   QT_QPA_PLATFORM=offscreen tarnwell-screenshots OUTPUT-DIR TARNWELL-EXECUTABLE
// The operations run for real: the given executable is the worker, in a simulated world.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "app/ContentView.h"
#include "app/Theme.h"
#include "app/testing/AppDriver.h"
#include "coordination/DiskManager.h"
#include "platform/Platform.h"
#include "platform/sim/SimWorld.h"
#include "process/PrivilegedRunner.h"

namespace {

using namespace tarnwell;
using testing::choose;
using testing::waitUntil;

bool save(const QPixmap& picture, const QString& directory, const char* name)
{
    const QString path = QDir(directory).filePath(name);
    if (!picture.save(path)) {
        std::fprintf(stderr, "tarnwell-screenshots: cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

// Serves the event loop for a moment, so that a page shown again has laid itself out.
void settle()
{
    waitUntil([] { return false; }, 300);
}

// The window with its sheet drawn over it the way a window-modal sheet sits on the window.
QPixmap withSheet(QWidget& window, QWidget& sheet, bool centred = false)
{
    QPixmap picture = window.grab();
    QPainter painter(&picture);
    painter.fillRect(picture.rect(), QColor(0, 0, 0, 110));
    const QPixmap front = sheet.grab();
    const QPoint origin((picture.width() - front.width()) / 2,
                        centred ? (picture.height() - front.height()) / 3 : 0);
    painter.setRenderHint(QPainter::Antialiasing);
    for (int i = 8; i > 0; --i) {  // a soft shadow under the sheet
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 10));
        painter.drawRoundedRect(QRect(origin, front.size()).adjusted(-i, -i + 4, i, i + 4), 12, 12);
    }
    painter.drawPixmap(origin, front);
    return picture;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: tarnwell-screenshots OUTPUT-DIR TARNWELL-EXECUTABLE\n");
        return 2;
    }
    QApplication application(argc, argv);
    Theme::apply(application);
    const QString output = QString::fromLocal8Bit(argv[1]);
    const std::string executable = argv[2];
    QDir().mkpath(output);

    std::string pattern =
        (std::filesystem::temp_directory_path() / "tarnwell-shots-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("tarnwell-screenshots");
        return 1;
    }
    const std::filesystem::path worldDir = std::filesystem::path(pattern) / "world";
    const sim::World world = sim::createWorld(worldDir, sim::demoDescription());
    platform::install(platform::makeSimPlatform(worldDir.string()));
    PrivilegedRunner::setOwnExecutableLocator([executable] { return executable; });

    int status = 0;
    {
        DiskManager manager;
        ContentView view(manager);
        view.setWindowTitle("Tarnwell");
        view.resize(1200, 760);
        view.show();
        if (!waitUntil([&] { return !manager.drives().empty() && !manager.refreshing(); })) {
            std::fprintf(stderr, "tarnwell-screenshots: the demo drives were not listed\n");
            return 1;
        }
        auto fail = [&](const char* what) {
            std::fprintf(stderr, "tarnwell-screenshots: %s\n", what);
            status = 1;
        };

        // 1. Drive tools: the SSD selected for a format of its data volume.
        choose(&view, "physicalDrive", "Heron Portable SSD");
        // Reading needs no password in the demo world: the SMART data is read on selection.
        waitUntil([&] {
            return view.form().selected && !manager.readingSmart(*view.form().selected);
        });
        choose(&view, "diskOperation", "Format volume");
        choose(&view, "targetVolume", "Heron");
        choose(&view, "fileSystem", "exFAT");
        QApplication::processEvents();
        if (!save(view.grab(), output, "01-drive-tools.png")) {
            status = 1;
        }

        // 2. The reset review with the confirmation partly typed.
        choose(&view, "physicalDrive", "Kestrel Flash");
        choose(&view, "diskOperation", "Reset partitions");
        view.findChild<QPushButton*>("operationPrimary")->click();
        if (view.reviewSheet() == nullptr) {
            fail("the review sheet did not open");
        } else {
            auto* field = view.reviewSheet()->findChild<QLineEdit*>("confirmationField");
            field->setText("ERASE dis");
            QApplication::processEvents();
            save(withSheet(view, *view.reviewSheet()), output, "02-reset-review.png");
            view.reviewSheet()->reject();
        }

        // 3. A finished scan that met unreadable areas.
        choose(&view, "physicalDrive", "Starling HDD");
        choose(&view, "diskOperation", "Read scan");
        view.findChild<QPushButton*>("operationPrimary")->click();
        if (!waitUntil([&] { return manager.operation() && !manager.running(); }, 60000)) {
            fail("the scan did not finish");
        }
        waitUntil([&] { return !manager.refreshing(); });
        save(view.grab(), output, "03-scan-read-errors.png");

        // 4. A long scan under way, with progress and time left; then the drive is unplugged,
        //    which ends it.
        manager.clear();
        choose(&view, "physicalDrive", "Egret Archive");
        view.findChild<QPushButton*>("operationPrimary")->click();
        if (!waitUntil(
                [&] {
                    return manager.running() && manager.progress() && *manager.progress() > 0.01 &&
                           manager.eta();
                },
                180000)) {
            fail("the long scan reported no progress");
        }
        save(view.grab(), output, "04-scan-running.png");
        const std::string egret = view.form().selected ? view.form().selected->bsd : "";
        sim::unplug(world, egret);
        waitUntil([&] { return !manager.running(); }, 60000);

        // 5. About.
        view.setShowAbout(true);
        QApplication::processEvents();
        save(view.grab(), output, "05-about.png");

        // 6. The update alert; without a reachable service it says so.
        view.findChild<QAbstractButton*>("navUpdates")->click();
        if (!waitUntil([&] { return view.alert() != nullptr && view.alert()->isVisible(); },
                       60000)) {
            fail("the update alert did not appear");
        } else {
            QApplication::processEvents();
            save(withSheet(view, *view.alert(), true), output, "06-update-alert.png");
            view.alert()->reject();
        }

        // 7. The capacity check's review for the counterfeit stick, the confirmation typed.
        view.setShowAbout(false);
        manager.clear();
        settle();
        choose(&view, "physicalDrive", "USB Flash Disk");
        choose(&view, "diskOperation", "Capacity check");
        view.findChild<QPushButton*>("operationPrimary")->click();
        if (view.reviewSheet() == nullptr || !view.form().selected) {
            fail("the capacity check's review did not open");
        } else {
            auto* field = view.reviewSheet()->findChild<QLineEdit*>("confirmationField");
            field->setText(QString::fromStdString("ERASE " + view.form().selected->bsd));
            QApplication::processEvents();
            save(withSheet(view, *view.reviewSheet()), output, "07-check-review.png");

            // 8. Its outcome: the stick keeps 4 GiB of the 64 GB it claims, and has a fresh
            //    volume on them.
            view.reviewSheet()->findChild<QPushButton*>("reviewConfirm")->click();
            if (!waitUntil([&] { return manager.operation() && !manager.running(); }, 120000)) {
                fail("the capacity check did not finish");
            }
            waitUntil([&] { return !manager.refreshing(); });
            settle();
            save(view.grab(), output, "08-check-counterfeit.png");

            // 9. Eject after it: the volume unmounted and the stick powered off.
            auto* eject = view.findChild<QPushButton*>("ejectDrive");
            if (eject == nullptr || !eject->isVisible()) {
                fail("no Eject after the capacity check");
            } else {
                eject->click();
                if (!waitUntil([&] { return manager.operation() && !manager.running(); },
                               60000)) {
                    fail("the eject did not finish");
                }
                waitUntil([&] { return !manager.refreshing(); });
                settle();
                save(view.grab(), output, "09-ejected.png");
            }
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
    return status;
}
