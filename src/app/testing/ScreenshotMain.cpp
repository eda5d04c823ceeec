// Renders the window on the demo drives to PNG files, without a display:
//   QT_QPA_PLATFORM=offscreen tarnwell-screenshots OUTPUT-DIR TARNWELL-EXECUTABLE
// The operations run for real: the given executable is the worker, in a simulated world.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "image/Encoder.h"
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

// A small image as a download would bring it: an MBR with a FAT32 boot partition and a Linux
// one, compressed with xz.
std::string makeDemoImage(const std::filesystem::path& folder)
{
    std::vector<std::uint8_t> data(48 << 20, 0);
    const auto entry = [&](int i, std::uint8_t type, std::uint32_t first, std::uint32_t sectors) {
        const std::size_t at = 446 + static_cast<std::size_t>(i) * 16;
        data[at + 4] = type;
        for (int b = 0; b < 4; ++b) {
            data[at + 8 + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(first >> (8 * b));
            data[at + 12 + static_cast<std::size_t>(b)] =
                static_cast<std::uint8_t>(sectors >> (8 * b));
        }
    };
    data[510] = 0x55;
    data[511] = 0xAA;
    entry(0, 0x0C, 2048, 32768);
    entry(1, 0x83, 34816, 63488);
    std::uint8_t* boot = data.data() + (1 << 20);
    boot[510] = 0x55;
    boot[511] = 0xAA;
    std::memcpy(boot + 82, "FAT32   ", 8);
    std::memcpy(boot + 71, "BOOTFS     ", 11);
    for (std::size_t i = 2 << 20; i < (20 << 20); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
    }
    const std::string path = (folder / "raspios-lite.img.xz").string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto encoder = image::makeEncoder(fd, image::Compression::xz);
    encoder->write(data.data(), data.size());
    encoder->finish();
    ::close(fd);
    return path;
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
                save(view.grab(), output, "11-ejected.png");
            }
        }

        // 9. Writing an image: the review with what the image holds, the confirmation typed;
        //    10. the write done and read back.
        manager.clear();
        settle();
        const std::string imagePath = makeDemoImage(std::filesystem::path(pattern));
        choose(&view, "physicalDrive", "Kestrel Flash");
        choose(&view, "diskOperation", "Write image\u2026");
        view.useImage(QString::fromStdString(imagePath));
        if (!waitUntil([&] { return !view.form().measuringImage; }, 60000) || !view.form().image) {
            fail("the image was not measured");
        } else {
            view.findChild<QPushButton*>("operationPrimary")->click();
            if (view.reviewSheet() == nullptr || !view.form().selected) {
                fail("the image write's review did not open");
            } else {
                auto* field = view.reviewSheet()->findChild<QLineEdit*>("confirmationField");
                field->setText(QString::fromStdString("ERASE " + view.form().selected->bsd));
                QApplication::processEvents();
                save(withSheet(view, *view.reviewSheet()), output, "09-image-review.png");
                view.reviewSheet()->findChild<QPushButton*>("reviewConfirm")->click();
                if (!waitUntil([&] { return manager.operation() && !manager.running(); }, 120000)) {
                    fail("the image write did not finish");
                }
                waitUntil([&] { return !manager.refreshing(); });
                settle();
                save(view.grab(), output, "10-image-written.png");
            }
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
    return status;
}
