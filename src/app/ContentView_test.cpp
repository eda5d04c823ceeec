#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkProxy>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QWheelEvent>

#include <cmath>
#include <limits>
#include <chrono>
#include <memory>

#include "app/ContentView.h"
#include "app/FormState.h"
#include "app/InspectorPanel.h"
#include "app/StatusPanel.h"
#include "app/Theme.h"
#include "app/Widgets.h"
#include "app/testing/AppDriver.h"
#include "coordination/DiskManager.h"
#include "coordination/testing/ManagerHarness.h"
#include "process/PrivilegedRunner.h"

// The real window over simulated drive worlds; the built program is the worker.
namespace tarnwell {
namespace {

using nlohmann::json;
using testing::choose;
using testing::type;
using testing::waitUntil;

json stick(const std::string& bsd, const std::string& model, json partitions,
           std::int64_t bytes = 4'000'000'000)
{
    return {
        {"bsd", bsd}, {"model", model}, {"bytes", bytes}, {"partitions", std::move(partitions)}};
}

json fat32(const std::string& name)
{
    return {{"fileSystem", "FAT32"}, {"name", name}};
}

// A stick that claims `bytes` and keeps only its first `realBytes`, wrapping past them.
json counterfeit(std::int64_t bytes, std::int64_t realBytes)
{
    json disk = stick("disk4", "Fake Stick", {fat32("FAKE")}, bytes);
    disk["counterfeit"] = {{"realBytes", realBytes}, {"past", "wrap"}};
    return disk;
}

json world(json disks, const std::string& authorization = "granted")
{
    return {{"authorization", authorization}, {"disks", std::move(disks)}};
}

// With TARNWELL_TEST_PICTURES naming a folder, a test leaves what it rendered there as PNG, to be
// looked at.
void keep(const QPixmap& picture, const char* name)
{
    const QString folder = qEnvironmentVariable("TARNWELL_TEST_PICTURES");
    if (!folder.isEmpty()) {
        QDir().mkpath(folder);
        picture.save(QDir(folder).filePath(QString(name) + ".png"));
    }
}

// WCAG's relative luminance and contrast ratio of two colours.
double luminance(QColor c)
{
    auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
           0.0722 * channel(c.blueF());
}
double contrast(QColor a, QColor b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The commonest colour of the area (its background) and the strongest contrast between it and
// any other pixel in it (the text drawn on it).
std::pair<QColor, double> textContrast(const QImage& image, const QRect& area)
{
    QHash<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            ++counts[image.pixel(x, y)];
        }
    }
    QRgb background = 0;
    int most = -1;
    for (auto it = counts.begin(); it != counts.end(); ++it) {
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    }
    double best = 1;
    for (auto it = counts.begin(); it != counts.end(); ++it) {
        best = std::max(best, contrast(QColor(background), QColor(it.key())));
    }
    return {QColor(background), best};
}

// One window on one world, shown and past its first refresh.
struct Window {
    explicit Window(const json& description) : world(description)
    {
        view = std::make_unique<ContentView>(manager);
        view->resize(1200, 760);
        QSignalSpy first(view.get(), &ContentView::refreshed);
        view->show();
        ok = first.wait(20000) || first.count() > 0;
    }
    ~Window()
    {
        // A run still going would post into a window that is gone.
        waitUntil([&] { return !manager.running() && !manager.refreshing(); });
        view.reset();
    }

    template <class T>
    T* find(const char* name) const
    {
        return view->findChild<T*>(name);
    }
    QString text(const char* label) const { return find<QLabel>(label)->text(); }
    QPushButton* primary() const { return find<QPushButton>("operationPrimary"); }
    void refreshNow()
    {
        QSignalSpy done(view.get(), &ContentView::refreshed);
        find<QPushButton>("refreshDrives")->click();
        QVERIFY(done.count() > 0 || done.wait(20000));
    }
    // Runs the primary action (and confirms the sheet when one opens) to its end and the refresh.
    bool runToEnd()
    {
        QSignalSpy settled(view.get(), &ContentView::refreshed);
        if (view->reviewSheet() != nullptr && view->reviewSheet()->isVisible()) {
            view->reviewSheet()->findChild<QPushButton*>("reviewConfirm")->click();
        }
        // The refresh that counts is the one the end of the run starts: another may settle while
        // the run is still under way (the simulated world changes as it is written).
        int atEnd = -1;
        return waitUntil(
            [&] {
                if (manager.running()) {
                    return false;
                }
                if (atEnd < 0) {
                    atEnd = static_cast<int>(settled.count());
                }
                return settled.count() > atEnd;
            },
            60000);
    }

    // Opens the review of the chosen action and confirms it with `typed`, as the user would.
    void confirmReview(const QString& typed)
    {
        primary()->click();
        QVERIFY(view->reviewSheet() != nullptr);
        QTest::keyClicks(view->reviewSheet()->findChild<QLineEdit*>("confirmationField"), typed);
        QTest::mouseClick(view->reviewSheet()->findChild<QPushButton*>("reviewConfirm"),
                          Qt::LeftButton);
    }
    // Answers the question that closing the window asks, once it shows, with the button of that
    // text; `asked` gets the question.
    void answerQuit(const QString& button, QString* asked = nullptr)
    {
        QTimer::singleShot(50, view.get(), [this, button, asked] {
            auto* box = view->findChild<QMessageBox*>("quitAlert");
            if (box == nullptr) {
                return;
            }
            if (asked != nullptr) {
                *asked = box->text();
            }
            keep(box->grab(), "quit-alert");
            for (QAbstractButton* b : box->buttons()) {
                if (b->text() == button) {
                    b->click();
                }
            }
        });
    }
    // The listed volumes of the selected drive, and whether each ends within `bytes`.
    QStringList volumesWithin(std::int64_t bytes) const
    {
        QStringList found;
        if (const Drive* drive = view->form().drive(manager.drives())) {
            for (const Volume& volume : drive->volumes) {
                const bool within = volume.offset && *volume.offset + volume.bytes <= bytes;
                found << QString::fromStdString(volume.name) + (within ? " within" : " beyond");
            }
        }
        return found;
    }

    testing::TempWorld world;
    DiskManager manager;
    std::unique_ptr<ContentView> view;
    bool ok = false;
};

}  // namespace

// The release endpoint on 127.0.0.1: answers every request, a little late, with one release.
class ReleaseServer : public QTcpServer {
public:
    explicit ReleaseServer(QByteArray body) : body_(std::move(body))
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    request_ += socket->readAll();
                    if (!request_.contains("\r\n\r\n")) {
                        return;
                    }
                    request_.clear();
                    QTimer::singleShot(300, socket, [this, socket] {
                        socket->write(
                            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                            "Connection: close\r\nContent-Length: " +
                            QByteArray::number(body_.size()) + "\r\n\r\n" + body_);
                        socket->disconnectFromHost();
                    });
                });
            }
        });
    }

private:
    QByteArray body_;
    QByteArray request_;
};

class ContentViewTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        PrivilegedRunner::setOwnExecutableLocator([] { return std::string(TARNWELL_EXECUTABLE); });
        // The update client reads its base once, on first use: point it here before any window.
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
        QVERIFY(releases_.listen(QHostAddress::LocalHost));
        qputenv(ServiceEndpoints::kBaseVariable,
                QString("http://127.0.0.1:%1/").arg(releases_.serverPort()).toUtf8());
    }

    void updateCheck()
    {
        Window w(world({stick("disk4", "Alpha Stick", {fat32("ALPHA")})}));
        QVERIFY(w.ok);
        auto* button = w.find<QAbstractButton>("navUpdates");
        QCOMPARE(button->text(), QString("Check updates"));
        button->click();
        QCOMPARE(button->text(), QString::fromUtf8("Checking\u2026"));
        QVERIFY(!button->isEnabled());
        QVERIFY(w.view->alert() == nullptr);
        QVERIFY(waitUntil([&] { return w.view->alert() != nullptr; }));
        QMessageBox* alert = w.view->alert();
        QCOMPARE(alert->text(), QString("Software Update"));
        // A plain-http service gives no download address that passes the check.
        QCOMPARE(alert->informativeText(),
                 QString("Version 9.0.0 is listed. Visit the Tarnwell website to check for a "
                         "Linux download."));
        QVERIFY(alert->findChild<QPushButton*>("downloadUpdate") == nullptr);
        QCOMPARE(button->text(), QString("Check updates"));
        QVERIFY(button->isEnabled());
        alert->reject();
    }

    void autoSelection_data()
    {
        QTest::addColumn<int>("drives");
        QTest::addColumn<bool>("selected");
        QTest::newRow("one drive is chosen") << 1 << true;
        QTest::newRow("two drives: none is") << 2 << false;
    }
    void autoSelection()
    {
        QFETCH(int, drives);
        QFETCH(bool, selected);
        json disks = json::array({stick("disk4", "Alpha Stick", {fat32("ALPHA")})});
        if (drives == 2) {
            disks.push_back(stick("disk5", "Beta Stick", {fat32("BETA")}));
        }
        Window w(world(disks));
        QVERIFY(w.ok);
        QCOMPARE(w.view->form().selected.has_value(), selected);
        auto* picker = w.find<QComboBox>("physicalDrive");
        QCOMPARE(picker->count(), drives + 1);
        QCOMPARE(picker->currentIndex() > 0, selected);
        QCOMPARE(w.find<QWidget>("inspectorModel") != nullptr, selected);
    }

    void unpluggedDriveIsDropped()
    {
        Window w(world({stick("disk4", "Alpha Stick", {fat32("ALPHA")})}));
        QVERIFY(w.ok);
        QVERIFY(w.view->form().selected);
        sim::unplug(w.world.world(), "disk4");
        w.refreshNow();
        QVERIFY(!w.view->form().selected);
        QCOMPARE(w.find<QComboBox>("physicalDrive")->currentText(),
                 QString("No external drives detected"));
        QVERIFY(w.find<QWidget>("inspectorModel") == nullptr);
        QVERIFY(!w.primary()->isEnabled());
    }

    void noRefreshWhileReviewing()
    {
        Window w(world({stick("disk4", "Alpha Stick", {fat32("ALPHA")})}));
        QVERIFY(w.ok);
        w.view->setRefreshInterval(std::chrono::milliseconds(40));
        QVERIFY(choose(w.view.get(), "diskOperation", "Format volume"));
        QVERIFY(choose(w.view.get(), "targetVolume", "ALPHA"));
        w.primary()->click();
        QVERIFY(w.view->reviewSheet() != nullptr);
        QSignalSpy listings(&w.manager, &DiskManager::refreshingChanged);
        QTest::qWait(400);
        QCOMPARE(listings.count(), 0);
        QTest::keyClick(w.view->reviewSheet(), Qt::Key_Escape);
        QVERIFY(!w.view->review());
        QVERIFY(listings.wait(5000));
        QVERIFY(!w.manager.operation());  // cancelling ran nothing
    }

    void reactionsResetCluster_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("picker");
        QTest::addColumn<QString>("row");
        QTest::newRow("volume") << "Format volume"
                                << "targetVolume"
                                << "SECOND";
        QTest::newRow("file system") << "Format volume"
                                     << "fileSystem"
                                     << "exFAT";
        QTest::newRow("action") << "Format volume"
                                << "diskOperation"
                                << "Reset partitions";
        QTest::newRow("scheme") << "Reset partitions"
                                << "partitionScheme"
                                << "MBR";
        QTest::newRow("drive") << "Reset partitions"
                               << "physicalDrive"
                               << "Beta Stick";
    }
    void reactionsResetCluster()
    {
        QFETCH(QString, action);
        QFETCH(QString, picker);
        QFETCH(QString, row);
        Window w(
            world({stick("disk4", "Alpha Stick",
                         {{{"fileSystem", "FAT32"}, {"name", "FIRST"}, {"bytes", 1'000'000'000}},
                          fat32("SECOND")}),
                   stick("disk5", "Beta Stick", {fat32("BETA")})}));
        QVERIFY(w.ok);
        QVERIFY(choose(w.view.get(), "physicalDrive", "Alpha Stick"));
        QVERIFY(choose(w.view.get(), "diskOperation", action));
        QVERIFY(choose(w.view.get(), "targetVolume", "FIRST") || action != "Format volume");
        type(w.find<QLineEdit>("volumeLabel"), "KEEP");
        w.find<QAbstractButton>("disclosure")->click();
        auto* clusters = w.find<QComboBox>("clusterSize");
        QVERIFY(clusters->isVisible());
        QVERIFY(clusters->count() > 1);
        clusters->setCurrentIndex(1);
        emit clusters->activated(1);
        QVERIFY(w.view->form().customCluster != 0);

        QVERIFY(choose(w.view.get(), picker.toUtf8().constData(), row));
        QCOMPARE(w.view->form().customCluster, std::int64_t{0});
        QCOMPARE(clusters->currentIndex(), 0);
        QCOMPARE(w.find<QLineEdit>("volumeLabel")->text(), QString("KEEP"));
        QVERIFY(w.view->form().showAdvanced);
    }

    void formatNeedsDataVolume()
    {
        Window w(world({stick("disk4", "Boot Stick",
                              {{{"content", "EFI"},
                                {"fileSystem", "FAT32"},
                                {"name", "EFI"},
                                {"mounted", false}}})}));
        QVERIFY(w.ok);
        QVERIFY(choose(w.view.get(), "diskOperation", "Format volume"));
        auto* volumes = w.find<QComboBox>("targetVolume");
        QCOMPARE(volumes->count(), 1);
        QCOMPARE(volumes->itemText(0), QString("Select a data volume"));
        QCOMPARE(w.text("operationHint"),
                 QString::fromUtf8(message(DiskIssue::unsupportedVolume).data()));
        QVERIFY(!w.primary()->isEnabled());
    }

    // Until a volume is chosen the form asks for one; a repair of a volume that is not FAT32
    // says why it is refused; a drive too small for any unit says so, not that the unit is wrong.
    void formHintsNameTheRealReason()
    {
        json alpha = fat32("ALPHA");
        alpha["bytes"] = 2'000'000'000;
        json exfat = {{"fileSystem", "exFAT"}, {"name", "MEDIA"}};
        json tiny = stick("disk5", "Tiny Stick", json::array(), 1'000'000);
        tiny["scheme"] = "none";
        Window w(world({stick("disk4", "Alpha Stick", {alpha, exfat}), tiny}));
        QVERIFY(w.ok);
        QVERIFY(choose(w.view.get(), "physicalDrive", "Alpha Stick"));
        QVERIFY(choose(w.view.get(), "diskOperation", "Format volume"));
        QCOMPARE(w.text("operationHint"), QString("Choose the volume to format."));
        QVERIFY(!w.primary()->isEnabled());
        QVERIFY(choose(w.view.get(), "diskOperation", "Repair FAT32"));
        QCOMPARE(w.text("operationHint"), QString("Choose the FAT32 volume to repair."));
        QVERIFY(choose(w.view.get(), "targetVolume", "MEDIA"));
        QCOMPARE(w.text("operationHint"), QString::fromUtf8(message(DiskIssue::notFat32).data()));
        QVERIFY(!w.primary()->isEnabled());
        QVERIFY(choose(w.view.get(), "targetVolume", "ALPHA"));
        QVERIFY(w.primary()->isEnabled());

        QVERIFY(choose(w.view.get(), "physicalDrive", "Tiny Stick"));
        QVERIFY(choose(w.view.get(), "diskOperation", "Reset partitions"));
        QCOMPARE(w.text("operationHint"), QString::fromUtf8(message(DiskIssue::tooSmall).data()));
        QVERIFY(!w.primary()->isEnabled());
    }

    void resetConfirmation_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("mismatch");  // the note under the field
        QTest::newRow("exact") << "ERASE disk4" << true << false;
        QTest::newRow("empty") << "" << false << false;
        QTest::newRow("one character short") << "ERASE disk" << false << false;
        QTest::newRow("another disk") << "ERASE disk41" << false << true;
        QTest::newRow("trailing space") << "ERASE disk4 " << false << true;
        QTest::newRow("two spaces") << "ERASE  disk4" << false << true;
        QTest::newRow("other case") << "erase disk4" << false << true;
    }
    void resetConfirmation()
    {
        QFETCH(QString, typed);
        QFETCH(bool, enabled);
        QFETCH(bool, mismatch);
        Window w(world({stick("disk4", "Alpha Stick", {fat32("ALPHA")})}));
        QVERIFY(w.ok);
        QVERIFY(choose(w.view.get(), "diskOperation", "Reset partitions"));
        w.primary()->click();
        ReviewSheet* sheet = w.view->reviewSheet();
        QVERIFY(sheet != nullptr);
        QCOMPARE(sheet->findChild<QLabel*>("confirmationPrompt")->text(),
                 QString("Type ERASE disk4 to confirm."));
        auto* field = sheet->findChild<QLineEdit*>("confirmationField");
        auto* confirm = sheet->findChild<QPushButton*>("reviewConfirm");
        QVERIFY(!confirm->isEnabled());
        QTest::keyClicks(field, typed);
        QCOMPARE(confirm->isEnabled(), enabled);
        auto* note = sheet->findChild<QLabel*>("confirmationMismatch");
        QCOMPARE(note->isVisibleTo(sheet), mismatch);
        if (mismatch) {
            QCOMPARE(note->text(), QString::fromStdString(
                                       *confirmationMismatch(typed.toStdString(), "ERASE disk4")));
        }
        // Return never confirms, whatever has been typed.
        QTest::keyClick(field, Qt::Key_Return);
        QVERIFY(w.view->reviewSheet() != nullptr && sheet->isVisible());
        QVERIFY(!w.manager.operation());
        QTest::keyClick(sheet, Qt::Key_Escape);
        QVERIFY(!w.view->review());
        QVERIFY(!w.manager.operation());
    }

    void statusAcrossRun_data()
    {
        QTest::addColumn<QString>("authorization");
        QTest::addColumn<bool>("unreadable");
        QTest::addColumn<QString>("last");
        QTest::addColumn<QString>("symbol");
        QTest::newRow("clean scan") << "granted" << false << "Completed"
                                    << "checkmark.circle.fill";
        QTest::newRow("read errors") << "granted" << true << "Read errors found"
                                     << "exclamationmark.circle.fill";
        QTest::newRow("prompt cancelled") << "cancelled" << false << "Operation stopped"
                                          << "exclamationmark.circle.fill";
        // Nobody could be asked: said so, never as a prompt the user dismissed.
        QTest::newRow("no authentication agent") << "noAgent" << false << "Operation stopped"
                                                 << "exclamationmark.circle.fill";
    }
    void statusAcrossRun()
    {
        QFETCH(QString, authorization);
        QFETCH(bool, unreadable);
        QFETCH(QString, last);
        QFETCH(QString, symbol);
        json disk = stick("disk4", "Alpha Stick", {fat32("ALPHA")}, 64'000'000);
        if (unreadable) {
            disk["unreadable"] = {{{"offset", 1048576}, {"length", 65536}}};
        }
        Window w(world({disk}, authorization.toStdString()));
        QVERIFY(w.ok);
        auto* title = w.find<QLabel>("statusTitle");
        QCOMPARE(title->text(), QString("Ready"));
        QStringList titles{title->text()};
        auto note = [&] {
            if (titles.back() != title->text()) {
                titles << title->text();
            }
        };
        for (auto signal : {&DiskManager::runningChanged, &DiskManager::operationChanged}) {
            connect(&w.manager, signal, this, note);
        }
        w.primary()->click();  // a scan: no sheet
        QVERIFY(w.view->reviewSheet() == nullptr);
        QVERIFY(w.runToEnd());

        auto stage = [](DiskStage s) { return QString::fromUtf8(rawValue(s).data()); };
        QStringList expected{"Ready", "Preparing", stage(DiskStage::authorization)};
        if (authorization == "granted") {
            expected << stage(DiskStage::checking) << stage(DiskStage::scanning);
        }
        expected << last;
        QCOMPARE(titles, expected);
        QCOMPARE(w.find<QLabel>("statusSymbol")->property("symbol").toString(), symbol);
        // A scan leaves its surface map; the unreadable area shows in the warning colour.
        auto* map = w.find<QWidget>("surfaceMap");
        QCOMPARE(map->isVisible(), authorization == "granted");
        if (map->isVisible()) {
            const QImage picture = map->grab().toImage();
            bool warned = false;
            for (int x = 0; x < picture.width() && !warned; ++x) {
                warned = picture.pixelColor(x, 10) == tarnwell::Theme::orange();
            }
            QCOMPARE(warned, unreadable);
        }
        const QString log = w.find<QTextEdit>("activityLog")->toPlainText();
        // The operation's heading: its start time, the action and the drive.
        QVERIFY2(QRegularExpression(QString::fromUtf8("^[0-9]{1,2}:[0-9]{2}.*Read scan · disk4 · "))
                     .match(log)
                     .hasMatch(),
                 qPrintable(log));
        QVERIFY(log.contains(w.text("statusDetail")));
        QVERIFY(!w.find<QWidget>("statusProgress")->isVisible());
        if (authorization == "noAgent") {
            QCOMPARE(w.text("statusDetail"),
                     QString::fromUtf8(message(DiskIssue::authenticationAgent).data()));
            QVERIFY(!w.text("statusDetail").contains("canceled"));
            // Nothing reached the drive: there is nothing to eject it after.
            QVERIFY(!w.find<QPushButton>("ejectDrive")->isVisible());
            keep(w.view->grab(), "no-authentication-agent");
        }
    }

    // "Stop scan" shows only while a scan runs; pressing it ends the scan with its partial result,
    // which never reads as completed. Closing the window during a scan asks, then stops it.
    void stopScan()
    {
        Window w(world({stick("disk4", "Big Stick", {fat32("BIG")}, 1'000'000'000'000)}));
        QVERIFY(w.ok);
        auto* stop = w.find<QPushButton>("stopScan");
        QVERIFY(!stop->isVisible());
        w.primary()->click();  // a scan: no sheet
        QVERIFY(waitUntil([&] { return w.manager.progress().value_or(0) > 0; }, 30000));
        QVERIFY(stop->isVisible());
        QCOMPARE(stop->text(), QString("Stop scan"));
        stop->click();
        QVERIFY(!stop->isEnabled());
        QVERIFY(w.runToEnd());
        QCOMPARE(w.text("statusTitle"), QString("Scan stopped"));
        QVERIFY2(w.text("statusDetail").startsWith("Stopped at "), qPrintable(w.text("statusDetail")));
        QVERIFY(w.text("statusDetail").endsWith(" read · no unreadable areas so far"));
        QCOMPARE(w.find<QLabel>("statusSymbol")->property("symbol").toString(),
                 QString("exclamationmark.circle"));
        QVERIFY(!stop->isVisible());
        QVERIFY(w.find<QTextEdit>("activityLog")->toPlainText().contains("Stopped at "));

        w.primary()->click();
        QVERIFY(waitUntil([&] { return w.manager.progress().value_or(0) > 0; }, 30000));
        QString asked;
        w.answerQuit("Stop Scan and Quit", &asked);
        QVERIFY(w.view->close());
        QCOMPARE(asked, QString("A read scan is running."));
        QVERIFY(waitUntil([&] { return !w.manager.running(); }, 30000));
        QVERIFY(w.manager.operation()->result && w.manager.operation()->result->stoppedAt);
    }

    void updateNotices_data()
    {
        QTest::addColumn<QString>("listed");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("message");
        const QString unavailable = "The update service is unavailable. Try again later.";
        QTest::newRow("no answer") << QString() << QString() << unavailable;
        QTest::newRow("newer, with address") << "1.2.0"
                                             << "https://tarnwell.example/download"
                                             << "Tarnwell 1.2.0 is available.";
        QTest::newRow("newer, address refused")
            << "2.0" << QString()
            << "Version 2.0 is listed. Visit the Tarnwell website to check for a Linux download.";
        QTest::newRow("same, shorter text")
            << "1.0" << QString()
            << QString::fromUtf8("You\u2019re running the latest version of Tarnwell.");
        QTest::newRow("older") << "0.9.9"
                               << "https://tarnwell.example/download"
                               << QString::fromUtf8(
                                      "You\u2019re running the latest version of Tarnwell.");
        QTest::newRow("not comparable") << "1.x" << QString() << unavailable;
    }
    void updateNotices()
    {
        QFETCH(QString, listed);
        QFETCH(QString, address);
        QFETCH(QString, message);
        std::optional<UpdateRelease> release;
        if (!listed.isNull()) {
            release = UpdateRelease{listed, address};
        }
        const std::optional<QUrl> url =
            address.isEmpty() ? std::nullopt : std::optional(QUrl(address));
        const UpdateNotice notice = updateNotice("1.0.0", release, url);
        QCOMPARE(notice.message, message);
        // Only a newer release with a checked address offers the download.
        QCOMPARE(notice.url.has_value(), message.endsWith("is available."));
    }

    void exportReport()
    {
        Window w(world({stick("disk4", "Alpha Stick", {fat32("ALPHA")}, 64'000'000)}));
        QVERIFY(w.ok);
        auto* exportButton = w.find<QPushButton>("exportReport");
        QVERIFY(!exportButton->isEnabled());  // nothing has run yet
        w.primary()->click();
        QVERIFY(w.runToEnd());
        QVERIFY(exportButton->isEnabled());

        QTemporaryDir folder;
        const QString existing = folder.filePath("Tarnwell support report.txt");
        QFile old(existing);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("earlier report\n");
        old.close();

        // Nobody, not even root, may create a file in /proc.
        QString offered;
        w.view->setSaveLocationChooser([&](const QString& preset) {
            offered = preset;
            return QString("/proc/") + preset;
        });
        exportButton->click();
        QCOMPARE(offered, QString("Tarnwell support report.txt"));
        QVERIFY(w.view->alert() != nullptr);
        QCOMPARE(w.view->alert()->objectName(), QString("exportAlert"));
        QCOMPARE(w.view->alert()->text(), QString::fromUtf8("Couldn\u2019t export the report"));
        QCOMPARE(w.view->alert()->informativeText(),
                 QString("Choose a writable location and try again."));
        w.view->alert()->reject();
        QVERIFY(old.open(QIODevice::ReadOnly));
        QCOMPARE(old.readAll(), QByteArray("earlier report\n"));
        old.close();

        // A symbolic link is refused by the same writer as the command line's, which says why;
        // neither the link nor the file it points to changes.
        const QString link = folder.filePath("link.txt");
        QVERIFY(QFile::link(existing, link));
        w.view->setSaveLocationChooser([&](const QString&) { return link; });
        exportButton->click();
        QVERIFY(w.view->alert() != nullptr);
        QCOMPARE(w.view->alert()->objectName(), QString("exportAlert"));
        QCOMPARE(w.view->alert()->detailedText(), link + " is a symbolic link.");
        w.view->alert()->reject();
        QCOMPARE(QFileInfo(link).symLinkTarget(), existing);
        QVERIFY(old.open(QIODevice::ReadOnly));
        QCOMPARE(old.readAll(), QByteArray("earlier report\n"));
        old.close();

        // A writable place: the file is replaced by the report, as UTF-8.
        w.view->setSaveLocationChooser([&](const QString&) { return existing; });
        exportButton->click();
        QVERIFY(old.open(QIODevice::ReadOnly));
        QCOMPARE(old.readAll(), QByteArray::fromStdString(w.manager.operation()->report()));
    }

    void inspectorShowsWhereTheDriveIs()
    {
        json alpha = fat32("ALPHA");
        alpha["bytes"] = 1'000'000'000;
        const json beta = {{"fileSystem", "exFAT"}, {"name", "BETA"}, {"mounted", false}};
        Window w(world({stick("disk4", "Alpha Stick", {alpha, beta})}));
        QVERIFY(w.ok);
        auto* node = w.find<ElidedLabel>("inspectorDevicePath");
        QVERIFY(node != nullptr);
        QCOMPARE(node->fullText(),
                 QString::fromStdString(w.world.world().imagePath("disk4").string()));
        // Only the mounted volume says where it is.
        const auto mounts = w.view->findChildren<QLabel*>("volumeMountPoints");
        QCOMPARE(mounts.size(), 1);
        QCOMPARE(mounts.front()->text(),
                 QString::fromStdString((w.world.world().dir() / "Volumes" / "ALPHA").string()));
    }

    // After a scan the inspector shows the drive's SMART reading and when it was read, for that
    // drive only, and only in this window: a new window starts without it.
    void inspectorShowsLastSmartReading_data()
    {
        QTest::addColumn<QByteArray>("smart");  // the world's SMART keys; empty: none
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<bool>("warned");
        QTest::addColumn<QString>("headline");  // the SMART line under the drive's summary
        // A drive that passes its own verdict but counts pending sectors warns all the same.
        QTest::newRow("hard disk")
            << QByteArray(R"({"status": "Verified", "REALLOCATED_SECTORS": 0,
                              "PENDING_SECTORS": 8, "TEMPERATURE": 35, "POWER_ON_HOURS_0": 9120})")
            << QStringList{"SMART overall health: passed", "Reallocated sectors 0",
                           "Pending sectors 8", "Power-on hours 9120",
                           QString::fromUtf8("Temperature 35 \u00B0C")}
            << true << QString::fromUtf8("SMART passed \u00B7 8 pending sectors");
        QTest::newRow("healthy SSD")
            << QByteArray(R"({"status": "Verified", "PERCENTAGE_USED": 3, "AVAILABLE_SPARE": 100,
                              "MEDIA_ERRORS_0": 0})")
            << QStringList{"SMART overall health: passed", "Uncorrectable sectors 0", "Wear 3 %",
                           "Available spare 100 %"}
            << false << QString("SMART passed");
        QTest::newRow("failing SSD")
            << QByteArray(R"({"status": "Failing", "PERCENTAGE_USED": 104, "AVAILABLE_SPARE": 2,
                              "MEDIA_ERRORS_0": 3})")
            << QStringList{"SMART overall health: FAILING", "Uncorrectable sectors 3", "Wear 104 %",
                           "Available spare 2 %"}
            << true << QString::fromUtf8("SMART FAILING \u00B7 3 uncorrectable sectors");
        QTest::newRow("no SMART through the bridge")
            << QByteArray() << QStringList{"SMART not available through this connection"}
            << false << QString("SMART not available through this connection");
    }
    void inspectorShowsLastSmartReading()
    {
        QFETCH(QByteArray, smart);
        QFETCH(QStringList, lines);
        QFETCH(bool, warned);
        QFETCH(QString, headline);
        json scanned = stick("disk4", "Alpha Stick", {fat32("ALPHA")}, 64'000'000);
        if (!smart.isEmpty()) {
            scanned["smart"] = json::parse(smart.toStdString());
        }
        const json other = stick("disk5", "Beta Stick", {fat32("BETA")}, 64'000'000);
        const json description = world({scanned, other});
        Window w(description);
        QVERIFY(w.ok);
        auto section = [&] { return w.find<QWidget>("inspectorSmartReading"); };
        QVERIFY(choose(w.view.get(), "physicalDrive", "Alpha Stick"));
        QVERIFY(section() == nullptr);  // never scanned in this window

        QVERIFY(choose(w.view.get(), "diskOperation", "Read scan"));
        const auto before = std::chrono::system_clock::now();
        w.primary()->click();
        QVERIFY(w.runToEnd());
        const auto after = std::chrono::system_clock::now();
        QVERIFY(w.view->form().selected);
        const SmartSeen* seen = w.manager.lastSmart(*w.view->form().selected);
        QVERIFY(seen != nullptr);
        QVERIFY(seen->readAt >= before && seen->readAt <= after);

        QVERIFY(section() != nullptr);
        QVERIFY(waitUntil([&] { return section()->isVisible(); }));
        const QString time = section()->findChild<QLabel*>("inspectorSmartTime")->text();
        QCOMPARE(time, "SMART read at " + timeOfDay(seen->readAt));
        QVERIFY2(QRegularExpression("^SMART read at \\d{1,2}:\\d{2}").match(time).hasMatch(),
                 qPrintable(time));
        QStringList shown;
        const auto labels = section()->findChildren<QLabel*>("inspectorSmartLine");
        for (QLabel* label : labels) {
            shown << label->text();
        }
        QCOMPARE(shown, lines);
        QCOMPARE(labels.front()->styleSheet().contains(Theme::css(Theme::orange())), warned);
        auto* smartLine = w.find<QLabel>("inspectorSmart");
        QCOMPARE(smartLine->text(), headline);
        QCOMPARE(smartLine->styleSheet().contains(Theme::css(Theme::orange())), warned);
        // Every line is shown whole: as wide and as tall as its text needs.
        for (QLabel* label : section()->findChildren<QLabel*>()) {
            const QFontMetrics metrics(label->font());
            QVERIFY2(label->width() >= metrics.horizontalAdvance(label->text()),
                     qPrintable(label->text()));
            QVERIFY2(label->height() >= label->heightForWidth(label->width()),
                     qPrintable(label->text()));
        }
        keep(w.view->grab(), "inspector-smart-reading");

        // Another drive has no reading of its own; the scanned one keeps its reading and time.
        QVERIFY(choose(w.view.get(), "physicalDrive", "Beta Stick"));
        QVERIFY(section() == nullptr);
        QVERIFY(choose(w.view.get(), "physicalDrive", "Alpha Stick"));
        QVERIFY(section() != nullptr);
        QCOMPARE(section()->findChild<QLabel*>("inspectorSmartTime")->text(), time);
        QCOMPARE(section()->findChildren<QLabel*>("inspectorSmartLine").size(), lines.size());

        // A new window on the same drives starts with nothing: the reading was never stored.
        DiskManager fresh;
        ContentView second(fresh);
        QSignalSpy refreshed(&second, &ContentView::refreshed);
        second.show();
        QVERIFY(refreshed.count() > 0 || refreshed.wait(20000));
        QVERIFY(choose(&second, "physicalDrive", "Alpha Stick"));
        QVERIFY(second.findChild<QWidget*>("inspectorSmartReading") == nullptr);
    }

    // Where reading needs no password, selecting a drive reads its SMART data on its own: nothing
    // lands in the activity log. Where it would need one, nothing is asked and the inspector says
    // the data was not read yet.
    void selectingADriveReadsSmartOnlyWithoutAPrompt_data()
    {
        QTest::addColumn<bool>("withoutPrompt");
        QTest::newRow("reading needs no password") << true;
        QTest::newRow("reading needs a password") << false;
    }
    void selectingADriveReadsSmartOnlyWithoutAPrompt()
    {
        QFETCH(bool, withoutPrompt);
        json worn = stick("disk4", "Alpha Stick", {fat32("ALPHA")}, 64'000'000);
        worn["smart"] = {{"status", "Verified"}, {"REALLOCATED_SECTORS", 2}};
        json plain = stick("disk5", "Beta Stick", {fat32("BETA")}, 64'000'000);
        // A password would be refused: only a reading granted outright can get through.
        json description = world({worn, plain}, "denied");
        description["readWithoutPrompt"] = withoutPrompt;
        Window w(description);
        QVERIFY(w.ok);
        auto smartLine = [&] { return w.find<QLabel>("inspectorSmart")->text(); };

        QVERIFY(choose(w.view.get(), "physicalDrive", "Alpha Stick"));
        QVERIFY(waitUntil([&] { return !w.manager.readingSmart(*w.view->form().selected); }));
        if (withoutPrompt) {
            QVERIFY(waitUntil([&] { return w.manager.lastSmart(*w.view->form().selected); }));
            QCOMPARE(smartLine(), QString::fromUtf8("SMART passed \u00B7 2 reallocated sectors"));
            QVERIFY(w.find<QLabel>("inspectorSmart")->styleSheet().contains(
                Theme::css(Theme::orange())));
        } else {
            QVERIFY(w.manager.lastSmart(*w.view->form().selected) == nullptr);
            // What the listing says, until a scan reads the drive itself.
            QCOMPARE(smartLine(), QString("SMART Verified"));
        }
        QVERIFY(!w.manager.operation());

        // A drive whose listing says nothing about SMART has not been read yet.
        QVERIFY(choose(w.view.get(), "physicalDrive", "Beta Stick"));
        QVERIFY(waitUntil([&] { return !w.manager.readingSmart(*w.view->form().selected); }));
        QCOMPARE(smartLine(), withoutPrompt
                                  ? QString("SMART not available through this connection")
                                  : QString("SMART not read yet"));
        QVERIFY(!w.manager.operation());
        keep(w.view->grab(), withoutPrompt ? "smart-read-on-select" : "smart-not-read-yet");
    }

    // After an operation the status box offers to eject the drive: every volume is unmounted and
    // the drive powered off (in a simulated world it leaves the drive list).
    void ejectAfterAnOperation()
    {
        Window w(world({stick("disk4", "Alpha Stick", {fat32("ALPHA")}, 64'000'000),
                        stick("disk5", "Beta Stick", {fat32("BETA")}, 64'000'000)}));
        QVERIFY(w.ok);
        auto* eject = w.find<QPushButton>("ejectDrive");
        QVERIFY(!eject->isVisible());  // nothing has run yet
        QVERIFY(choose(w.view.get(), "physicalDrive", "Alpha Stick"));
        QVERIFY(choose(w.view.get(), "diskOperation", "Read scan"));
        w.primary()->click();
        QVERIFY(w.runToEnd());
        QVERIFY(waitUntil([&] { return eject->isVisible(); }));
        keep(w.view->grab(), "eject-offered");

        eject->click();
        QVERIFY(w.runToEnd());
        QVERIFY(w.manager.operation()->action == DiskAction::eject);
        QVERIFY(!w.manager.operation()->issue);
        QVERIFY(w.manager.operation()->result->poweredOff == std::optional<bool>(true));
        QCOMPARE(w.find<QLabel>("statusTitle")->text(), QString("Completed"));
        QVERIFY(w.find<QLabel>("statusDetail")->text().contains("unplug it now"));
        // The drive is gone from the list; the other stays, with its volume mounted.
        QVERIFY(waitUntil([&] { return w.manager.drives().size() == 1; }));
        QVERIFY(w.manager.drives().front().identity.bsd == "disk5");
        QVERIFY(w.manager.drives().front().volumes.front().mountPoint.has_value());
        QVERIFY(!eject->isVisible());
        keep(w.view->grab(), "ejected");
    }

    // After a capacity check the inspector marks what the drive keeps and shows the rest that no
    // volume holds.
    void inspectorMarksACheckedCounterfeit()
    {
        Drive drive;
        drive.identity = {"disk10", 4010, 64'000'000'000, 512};
        drive.model = "USB Flash Disk";
        drive.connection = "USB";
        drive.scheme = "MBR";
        drive.writable = true;
        drive.keepsBytes = 4'294'967'296;
        Volume volume;
        volume.id = "disk10s1";
        volume.name = "UNTITLED";
        volume.fileSystem = "FAT32";
        volume.content = "Windows_FAT_32";
        volume.offset = 1'048'576;
        volume.bytes = 4'293'918'720;
        drive.volumes = {volume};
        InspectorPanel panel;
        panel.resize(520, 360);
        panel.show(&drive);
        auto* mark = panel.findChild<QLabel*>("inspectorCapacity");
        QVERIFY(mark != nullptr);
        QCOMPARE(mark->text(), QString("Keeps about 4.3 GB of 64 GB (capacity check)"));
        auto* rest = panel.findChild<QLabel*>("inspectorUnallocated");
        QVERIFY(rest != nullptr);
        QCOMPARE(rest->text(), QString("Unallocated \u00B7 59.7 GB"));
        keep(panel.grab(), "inspector-capacity");

        drive.keepsBytes.reset();
        drive.volumes[0].bytes = 64'000'000'000 - 2'097'152;
        panel.show(&drive);
        QVERIFY(panel.findChild<QLabel*>("inspectorCapacity") == nullptr);
        QVERIFY(panel.findChild<QLabel*>("inspectorUnallocated") == nullptr);
    }

    void longModelKeepsSizeAndName()
    {
        const std::string model =
            "Extraordinarily Long Vendor Name Ultra Portable Solid State "
            "Drive Enclosure With A Model Number XR-9000-PRO-MAX";
        Window w(world({stick("disk4", model, {fat32("ALPHA")})}));
        QVERIFY(w.ok);
        auto* picker = dynamic_cast<TailKeepingPicker*>(w.find<QComboBox>("physicalDrive"));
        QVERIFY(picker != nullptr);
        const QString tail = QString::fromUtf8(" · 4 GB · disk4");
        const QString full = picker->currentText();
        QVERIFY(full.startsWith(QString::fromStdString(model)));
        const QString shown = picker->shownText();
        QVERIFY2(shown.endsWith(tail), qPrintable(shown));
        QVERIFY2(shown.contains(QChar(0x2026)), qPrintable(shown));
        QVERIFY(shown.size() < full.size());

        // The rule itself: only the lead gives way, down to a bare ellipsis.
        const QFontMetrics metrics = picker->fontMetrics();
        const QString row = QString::fromUtf8("Model · 16 GB · disk12");
        QCOMPARE(elideLead(row, 2, metrics, metrics.horizontalAdvance(row)), row);
        QCOMPARE(elideLead(row, 2, metrics, 5), QString::fromUtf8("\u2026 · 16 GB · disk12"));
        const QString cut = elideLead(row, 2, metrics, metrics.horizontalAdvance(row) - 1);
        QVERIFY2(cut.endsWith(QString::fromUtf8(" · 16 GB · disk12")) && cut.size() < row.size(),
                 qPrintable(cut));
        // A model holding the separator itself still keeps the real tail.
        const QString odd = QString::fromUtf8("Odd · Model · 16 GB · disk12");
        QVERIFY(elideLead(odd, 2, metrics, 5).endsWith(QString::fromUtf8(" · 16 GB · disk12")));
    }

    void formatStickToExfat()
    {
        Window w(world({stick("disk4", "Alpha Stick", {fat32("ALPHA")})}));
        QVERIFY(w.ok);
        QVERIFY(choose(w.view.get(), "diskOperation", "Format volume"));
        QVERIFY(choose(w.view.get(), "targetVolume", "ALPHA"));
        QVERIFY(choose(w.view.get(), "fileSystem", "exFAT"));
        type(w.find<QLineEdit>("volumeLabel"), "FRESH");
        QVERIFY(w.primary()->isEnabled());
        w.primary()->click();
        ReviewSheet* sheet = w.view->reviewSheet();
        QVERIFY(sheet != nullptr);
        QCOMPARE(sheet->findChild<QLabel*>("reviewSettings")->text(),
                 QString("exFAT · FRESH · Automatic allocation unit"));
        QCOMPARE(sheet->findChildren<QLabel*>("affectedVolume").size(), 1);
        QVERIFY(w.runToEnd());
        QCOMPARE(w.text("statusTitle"), QString("Completed"));
        QVERIFY(w.view->form().selected);  // the stick kept its identity
        const auto details = w.view->findChildren<QLabel*>("volumeDetail");
        QCOMPARE(details.size(), 1);
        const QString fileSystem = details.front()->text().section(QString::fromUtf8(" · "), 0, 0);
        QVERIFY2(matches(FileSystem::exfat, fileSystem.toStdString()),
                 qPrintable(details.front()->text()));
    }

    // Device texts are shown as the characters they are: a label that looks like markup is not
    // rendered as markup (it would strike through and hide the rest of the row), a label that is
    // not UTF-8 shows U+FFFD in place of its stray byte, and one that holds a bidirectional
    // control loses it and cannot turn the row around.
    void deviceTextsArePlainText()
    {
        const QString markup = "<s>DATA</s><!--";
        json data = {
            {"fileSystem", "exFAT"}, {"name", markup.toStdString()}, {"bytes", 1'000'000'000}};
        json codePage = {{"fileSystem", "FAT32"},
                         {"name", {{"bytes", "CL\\x90 USB"}}},
                         {"bytes", 1'000'000'000}};
        // A right-to-left override would show the rest of the row reversed.
        json reversing = {{"fileSystem", "FAT32"},
                          {"name", "evil\u202Etxt.exe"},
                          {"mounted", false}};
        Window w(world({stick("disk4", "<i>Kestrel</i>", {data, codePage, reversing})}));
        QVERIFY(w.ok);
        // Beyond ASCII, a name stands isolated (U+2068 ... U+2069) from the words around it.
        const QString fsi = QString::fromUtf8("\u2068");
        const QString pdi = QString::fromUtf8("\u2069");
        const QString replaced = fsi + QString::fromUtf8("CL\uFFFD USB") + pdi;
        const QString overridden = fsi + "eviltxt.exe" + pdi;

        auto* model = w.find<QLabel>("inspectorModel");
        QVERIFY(model != nullptr);
        QCOMPARE(model->textFormat(), Qt::PlainText);
        QCOMPARE(model->text(), QString("<i>Kestrel</i>"));
        const auto names = w.view->findChildren<QLabel*>("volumeName");
        QCOMPARE(names.size(), 3);
        QCOMPARE(names[0]->textFormat(), Qt::PlainText);
        QCOMPARE(names[0]->text(), markup);
        QCOMPARE(names[1]->text(), replaced);
        QCOMPARE(names[2]->text(), overridden);
        for (auto* detail : w.view->findChildren<QLabel*>("volumeDetail")) {
            QCOMPARE(detail->textFormat(), Qt::PlainText);
        }

        // For a person to look at: TARNWELL_TEST_PNG=DIR keeps the window and the sheet as PNG.
        const QString pngFolder = qEnvironmentVariable("TARNWELL_TEST_PNG");
        if (!pngFolder.isEmpty()) {
            QVERIFY(waitUntil([&] { return names[0]->isVisible(); }));  // laid out and shown
            QVERIFY(w.view->grab().save(pngFolder + "/plain-text-window.png"));
        }

        // An elided name keeps its whole text in the tooltip, escaped so that it stays text.
        ElidedLabel narrow;
        narrow.setFullText(markup);
        narrow.resize(40, 20);
        narrow.show();
        QCOMPARE(narrow.textFormat(), Qt::PlainText);
        QVERIFY2(narrow.text().endsWith(QString::fromUtf8("\u2026")), qPrintable(narrow.text()));
        QVERIFY2(narrow.toolTip().contains("&lt;s&gt;DATA&lt;/s&gt;&lt;!--"),
                 qPrintable(narrow.toolTip()));

        QVERIFY(choose(w.view.get(), "diskOperation", "Reset partitions"));
        w.primary()->click();
        ReviewSheet* sheet = w.view->reviewSheet();
        QVERIFY(sheet != nullptr);
        const auto affected = sheet->findChildren<QLabel*>("affectedVolume");
        QCOMPARE(affected.size(), 3);
        const QString dot = QString::fromUtf8(" \u00B7 ");
        QCOMPARE(affected[0]->textFormat(), Qt::PlainText);
        QVERIFY2(affected[0]->text().startsWith(markup + dot + "disk4s1" + dot + "1 GB"),
                 qPrintable(affected[0]->text()));
        QVERIFY2(affected[1]->text().startsWith(replaced + dot + "disk4s2" + dot),
                 qPrintable(affected[1]->text()));
        QVERIFY2(affected[2]->text().startsWith(overridden + dot + "disk4s3" + dot),
                 qPrintable(affected[2]->text()));
        for (auto* label : sheet->findChildren<QLabel*>()) {
            if (!label->text().isEmpty()) {
                QVERIFY2(label->textFormat() == Qt::PlainText, qPrintable(label->text()));
            }
        }

        if (!pngFolder.isEmpty()) {
            QVERIFY(sheet->grab().save(pngFolder + "/plain-text-review.png"));
        }
        sheet->findChild<QPushButton*>("reviewCancel")->click();
    }

    // A writing step that stays quiet is left to run; the status box says so while it lasts.
    void quietWritingStepIsShown()
    {
        json description = world({stick("disk4", "Alpha Stick", {fat32("ALPHA")})});
        description["faults"] = {{{"tool", "diskutil"}, {"verb", "eraseVolume"}, {"delayMs", 2000}}};
        Window w(description);
        QVERIFY(w.ok);
        w.manager.setQuietNoticeAfter(std::chrono::milliseconds(300));
        QStringList shown;
        connect(&w.manager, &DiskManager::quietSecondsChanged, this, [&] {
            if (w.manager.quietSeconds()) {
                shown << w.text("statusDetail");
            }
        });
        QVERIFY(choose(w.view.get(), "diskOperation", "Format volume"));
        QVERIFY(choose(w.view.get(), "targetVolume", "ALPHA"));
        w.primary()->click();
        QVERIFY(w.view->reviewSheet() != nullptr);
        QVERIFY(w.runToEnd());
        QCOMPARE(w.text("statusTitle"), QString("Completed"));
        QVERIFY2(!shown.isEmpty(), "no notice while the file system was written");
        QCOMPARE(shown.front(), QString::fromUtf8("Still running · 0 sec in this step · do not "
                                                  "unplug the drive"));
        QVERIFY(!w.text("statusDetail").startsWith("Still running"));
    }

    void resetIsGuardedByConfirmation()
    {
        json first = fat32("ALPHA");
        first["bytes"] = 1'000'000'000;
        Window w(world({stick("disk4", "Alpha Stick", {first, fat32("BRAVO")})}));
        QVERIFY(w.ok);
        QVERIFY(choose(w.view.get(), "diskOperation", "Reset partitions"));
        w.primary()->click();
        ReviewSheet* sheet = w.view->reviewSheet();
        QVERIFY(sheet != nullptr);
        QCOMPARE(sheet->findChildren<QLabel*>("affectedVolume").size(), 2);
        auto* confirm = sheet->findChild<QPushButton*>("reviewConfirm");
        auto* field = sheet->findChild<QLineEdit*>("confirmationField");
        QTest::keyClicks(field, "ERASE disk");
        QTest::mouseClick(confirm, Qt::LeftButton);
        QVERIFY(!w.manager.operation());
        QTest::keyClicks(field, "4");
        QVERIFY(confirm->isEnabled());
        QTest::mouseClick(confirm, Qt::LeftButton);
        QVERIFY(!w.view->review());
        QVERIFY(w.manager.operation());
        QCOMPARE(w.manager.operation()->action, DiskAction::reset);
        QVERIFY(w.runToEnd());
        QCOMPARE(w.text("statusTitle"), QString("Completed"));
        const Drive* drive = w.view->form().drive(w.manager.drives());
        QVERIFY(drive != nullptr);
        QStringList names;
        for (const Volume& volume : drive->volumes) {
            names << QString::fromStdString(volume.name);
        }
        QVERIFY2(names.contains("UNTITLED") && !names.contains("ALPHA") && !names.contains("BRAVO"),
                 qPrintable(names.join(", ")));
    }

    // The capacity check comes after the repair; it takes the reset's settings and the full
    // check's box, which no other action shows, is off at first and decides what the review says.
    void capacityCheckForm()
    {
        Window w(world({stick("disk4", "Alpha Stick", {fat32("ALPHA")})}));
        QVERIFY(w.ok);
        auto* actions = w.find<QComboBox>("diskOperation");
        // The image actions follow it, each asking for a file first.
        const int check = actions->findText("Capacity check");
        QCOMPARE(actions->itemText(check - 1), QString("Repair FAT32"));
        QCOMPARE(actions->itemText(check + 1), QString::fromUtf8("Write image\u2026"));
        QCOMPARE(actions->itemText(check + 2), QString::fromUtf8("Save image\u2026"));
        QCOMPARE(actions->count(), check + 3);
        auto shown = [&] {
            QStringList names;
            for (const char* name : {"targetVolume", "fileSystem", "volumeLabel", "partitionScheme",
                                     "disclosure", "fullCheck"}) {
                if (w.find<QWidget>(name)->isVisible()) {
                    names << name;
                }
            }
            return names;
        };
        QStringList reset;
        for (int i = 0; i < actions->count(); ++i) {
            QVERIFY(choose(w.view.get(), "diskOperation", actions->itemText(i)));
            // The picker keeps showing the choice once the form has taken it.
            QCOMPARE(actions->currentIndex(), i);
            if (actions->itemText(i) == "Reset partitions") {
                reset = shown();
            } else if (actions->itemText(i) != "Capacity check") {
                QVERIFY2(!shown().contains("fullCheck"), qPrintable(actions->itemText(i)));
            }
        }
        QVERIFY(choose(w.view.get(), "diskOperation", QString("Capacity check")));
        QCOMPARE(shown(), reset + QStringList{"fullCheck"});
        QCOMPARE(w.primary()->text(), QString("Review capacity check"));

        // The box's text is never cut, not even at the smallest size of the window.
        auto* box = w.find<QCheckBox>("fullCheck");
        QVERIFY(!box->isChecked());
        w.view->resize(w.view->minimumSize());
        QVERIFY(waitUntil([&] { return w.view->size() == w.view->minimumSize(); }));
        QTest::qWait(200);  // the scroll area takes its content's new size from posted events
        keep(w.view->grab(), "capacity-check-minimum-size");
        QVERIFY2(box->width() >= box->sizeHint().width(),
                 qPrintable(QString("%1 < %2").arg(box->width()).arg(box->sizeHint().width())));
        auto* scroll = w.find<QScrollArea>("leftColumn");
        QVERIFY(box->mapTo(scroll, QPoint(box->width(), 0)).x() <= scroll->viewport()->width());
        for (const bool full : {false, true}) {
            if (full) {
                QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
            }
            QCOMPARE(w.view->form().fullCheck, full);
            w.primary()->click();
            ReviewSheet* sheet = w.view->reviewSheet();
            QVERIFY(sheet != nullptr);
            QCOMPARE(sheet->findChild<QLabel*>("reviewTitle")->text(),
                     QString("Erase the disk to check its capacity?"));
            const QString settings = sheet->findChild<QLabel*>("reviewSettings")->text();
            QVERIFY2(settings.endsWith(full ? QString::fromUtf8(" · Full check")
                                            : QString::fromUtf8(" · Quick probe")),
                     qPrintable(settings));
            QTest::keyClick(sheet, Qt::Key_Escape);
            QVERIFY(!w.view->review());
        }
        QVERIFY(!w.manager.operation());
    }

    // A check erases the drive, so it runs only once the exact confirmation is typed: any other
    // text writes nothing. Confirmed, a quick check of a stick that keeps 256 MiB of its 2 GB says
    // so and leaves one volume within those 256 MiB; nothing of it can be stopped.
    void capacityCheckIsGuardedByConfirmation_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("runs");
        QTest::newRow("another disk") << "ERASE disk41" << false;
        QTest::newRow("other case") << "erase disk4" << false;
        QTest::newRow("exact") << "ERASE disk4" << true;
    }
    void capacityCheckIsGuardedByConfirmation()
    {
        QFETCH(QString, typed);
        QFETCH(bool, runs);
        constexpr std::int64_t kReal = 268'435'456;
        Window w(world({counterfeit(2'000'000'000, kReal)}));
        QVERIFY(w.ok);
        QVERIFY(choose(w.view.get(), "diskOperation", "Capacity check"));
        bool stoppable = false;
        connect(&w.manager, &DiskManager::progressChanged, this,
                [&] { stoppable = stoppable || w.find<QWidget>("stopScan")->isVisible(); });
        w.confirmReview(typed);
        if (!runs) {
            QVERIFY(w.view->reviewSheet() != nullptr && w.view->reviewSheet()->isVisible());
            QTest::keyClick(w.view->reviewSheet(), Qt::Key_Escape);
            QVERIFY(!w.manager.operation());
            QVERIFY(w.world.log("writes.log").empty());
            QCOMPARE(w.volumesWithin(kReal), QStringList{"FAKE beyond"});
            return;
        }
        QVERIFY(w.manager.operation());
        QVERIFY(w.runToEnd());
        QVERIFY(!stoppable);
        QCOMPARE(w.text("statusTitle"), QString("Smaller than it claims"));
        QCOMPARE(w.find<QLabel>("statusSymbol")->property("symbol").toString(),
                 QString("exclamationmark.circle.fill"));
        QCOMPARE(w.text("statusDetail"), QString("Real capacity about 268.4 MB of 2 GB claimed"));
        QVERIFY(!w.find<QWidget>("surfaceMap")->isVisible());
        const QString log = w.find<QTextEdit>("activityLog")->toPlainText();
        QVERIFY2(log.contains(QString::fromUtf8("Capacity check · disk4 · ")) && log.contains("Checking capacity") &&
                     log.contains("The partition map is MBR") &&
                     log.contains("Mounted and verified FAT32"),
                 qPrintable(log));
        QCOMPARE(w.volumesWithin(kReal), QStringList{"UNTITLED within"});
        QStringList written;
        for (const json& line : w.world.log("writes.log")) {
            written << QString::fromStdString(line["verb"].get<std::string>() + " " +
                                              line["device"].get<std::string>());
        }
        QCOMPARE(written, QStringList({"capacityCheck disk4", "eraseDisk disk4"}));
    }

    // A full check shows its speed and can be stopped while it checks ("Stop check"): the drive
    // still gets its fresh volume, and the outcome says how far the check got. Closing the window
    // during a full check asks first, then stops it.
    void stopFullCheck()
    {
        constexpr std::int64_t kReal = 1'073'741'824;
        json disk = counterfeit(8'000'000'000, kReal);
        disk["readDelayMs"] = 10;  // a read-back long enough to be stopped in
        Window w(world({disk}));
        QVERIFY(w.ok);
        QVERIFY(choose(w.view.get(), "diskOperation", "Capacity check"));
        w.find<QCheckBox>("fullCheck")->click();
        auto* stop = w.find<QPushButton>("stopScan");
        // Past 5 % the probe has ended and the full check writes and reads back.
        auto checking = [&] { return w.manager.progress().value_or(0) > 0.05; };

        w.confirmReview("ERASE disk4");
        QVERIFY(waitUntil(checking, 60000));
        QVERIFY(stop->isVisible());
        QCOMPARE(stop->text(), QString("Stop check"));
        QCOMPARE(w.text("statusTitle"), QString("Checking capacity"));
        QVERIFY2(w.text("statusLive").endsWith("/s"), qPrintable(w.text("statusLive")));
        keep(w.view->grab(), "full-check-running");
        stop->click();
        QVERIFY(!stop->isEnabled());
        QVERIFY(w.runToEnd());
        QCOMPARE(w.text("statusTitle"), QString("Check stopped"));
        QCOMPARE(w.text("statusDetail"), QString("Real capacity about 1.1 GB of 8 GB claimed"));
        QVERIFY(!stop->isVisible());
        const QString log = w.find<QTextEdit>("activityLog")->toPlainText();
        QVERIFY2(log.contains("Full check stopped at "), qPrintable(log));
        QCOMPARE(w.volumesWithin(kReal), QStringList{"UNTITLED within"});

        w.confirmReview("ERASE disk4");
        QVERIFY(waitUntil(checking, 60000));
        QString asked;
        w.answerQuit("Stop Check and Quit", &asked);
        QVERIFY(w.view->close());
        QCOMPARE(asked, QString("A full capacity check is running."));
        QVERIFY(waitUntil([&] { return !w.manager.running(); }, 60000));
        QVERIFY(w.manager.operation()->result && w.manager.operation()->result->stoppedAt);
    }

    // At the smallest size the window allows, the columns sit side by side: the right one starts
    // after the left one's scroll bar, and the left cards fit beside that bar.
    void minimumSizeKeepsColumnsApart()
    {
        json partitions = json::array();
        for (const char* name : {"ALPHA", "BRAVO", "CHARLIE"}) {
            json volume = fat32(name);
            volume["bytes"] = 1'000'000'000;
            partitions.push_back(volume);
        }
        partitions.push_back(fat32("DELTA"));
        Window w(world({stick("disk4", "Alpha Stick with a Rather Long Model Name", partitions)}));
        QVERIFY(w.ok);
        QVERIFY(choose(w.view.get(), "diskOperation", "Reset partitions"));
        w.find<QAbstractButton>("disclosure")->click();
        w.view->resize(w.view->minimumSize());
        QVERIFY(waitUntil([&] { return w.view->size() == w.view->minimumSize(); }));
        QTest::qWait(200);  // the scroll area takes its content's new size from posted events
        keep(w.view->grab(), "minimum-size");

        auto* left = w.find<QScrollArea>("leftColumn");
        auto* right = w.find<QWidget>("rightColumn");
        const QRect leftBox(left->mapTo(w.view.get(), QPoint(0, 0)), left->size());
        const QRect rightBox(right->mapTo(w.view.get(), QPoint(0, 0)), right->size());
        QVERIFY2(leftBox.right() < rightBox.left(),
                 qPrintable(QString("left ends at %1, right starts at %2")
                                .arg(leftBox.right())
                                .arg(rightBox.left())));
        QVERIFY(left->verticalScrollBar()->isVisible());  // the case that squeezed the cards
        QWidget* cards = left->widget();
        QVERIFY(cards->width() >= cards->minimumSizeHint().width());
        QVERIFY(cards->width() + left->verticalScrollBar()->width() <= left->width());
        QVERIFY(rightBox.right() < w.view->width());
    }

    // Tab walks the window in reading order, every stop shows that it has the focus, and no
    // invisible stop (the scrolling column) is among them.
    void tabOrderAndFocusRings()
    {
        Window w(world({stick("disk4", "Alpha Stick", {fat32("ALPHA")}, 64'000'000)}));
        QVERIFY(w.ok);
        w.primary()->click();  // a scan, so that the log's buttons have something to act on
        QVERIFY(w.runToEnd());
        QVERIFY(choose(w.view.get(), "diskOperation", "Format volume"));
        QVERIFY(choose(w.view.get(), "targetVolume", "ALPHA"));
        w.view->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.view.get()));
        QWidget* start = w.find<QWidget>("navDriveTools");
        start->setFocus(Qt::TabFocusReason);

        // A stop shows the focus either itself (buttons, through the theme) or through the frame
        // around it, which the theme draws in the accent colour.
        auto ringed = [](QWidget* widget) {
            for (QWidget* up = widget; up != nullptr; up = up->parentWidget()) {
                if (up->property("focused").toBool()) {
                    return true;
                }
            }
            return qobject_cast<QAbstractButton*>(widget) != nullptr;
        };
        QStringList stops;
        for (int i = 0; i < 30; ++i) {
            QWidget* focus = QApplication::focusWidget();
            QVERIFY(focus != nullptr);
            if (i > 0 && focus == start) {
                break;
            }
            QVERIFY2(qobject_cast<QScrollArea*>(focus) == nullptr, qPrintable(stops.join(" ")));
            QVERIFY2(ringed(focus), qPrintable(focus->objectName()));
            stops << focus->objectName();
            if (focus->objectName() == "physicalDrive") {
                keep(w.view->grab(), "focus-on-drive-picker");
            }
            QTest::keyClick(focus, Qt::Key_Tab);
        }
        QCOMPARE(stops, QStringList({"navDriveTools", "navAbout", "navUpdates", "physicalDrive",
                                     "diskOperation", "targetVolume", "fileSystem",
                                     "volumeLabel", "disclosure", "operationPrimary",
                                     "refreshDrives", "exportReport", "clearLog",
                                     "activityLog", "ejectDrive"}));
    }

    // Until the first listing has ended an empty picker is no verdict on the drives.
    void lookingForDrivesUntilTheFirstListing()
    {
        testing::TempWorld empty(world(json::array()));
        DiskManager manager;
        ContentView view(manager);
        auto* picker = view.findChild<QComboBox*>("physicalDrive");
        QCOMPARE(picker->currentText(), QString::fromUtf8("Looking for drives…"));
        QSignalSpy first(&view, &ContentView::refreshed);
        view.show();
        QVERIFY(first.count() > 0 || first.wait(20000));
        QCOMPARE(picker->currentText(), QString("No external drives detected"));
    }

    // While an operation runs no picker can be used, and each shows it.
    void pickersDisabledWhileRunning()
    {
        json disk = stick("disk4", "Alpha Stick", {fat32("ALPHA")}, 64'000'000);
        disk["readDelayMs"] = 40;
        Window w(world({disk}));
        QVERIFY(w.ok);
        const QList<QComboBox*> pickers = w.view->findChildren<QComboBox*>();
        QVERIFY(pickers.size() >= 4);
        w.primary()->click();
        QVERIFY(waitUntil([&] { return w.manager.progress().has_value(); }));
        QTest::qWait(100);
        keep(w.view->grab(), "running");
        for (QComboBox* picker : pickers) {
            QVERIFY2(!picker->isEnabled(), qPrintable(picker->objectName()));
        }
        QVERIFY(w.runToEnd());
        QVERIFY(w.find<QComboBox>("physicalDrive")->isEnabled());
    }

    // The export dialog in the window's theme: the selected file name stands out from its row.
    void exportDialogSelectionIsReadable()
    {
        QTemporaryDir folder;
        QFile file(folder.filePath("Tarnwell support report.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QFileDialog dialog(nullptr, "Export report", folder.path(), "Plain text (*.txt)");
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.resize(720, 420);
        dialog.show();
        dialog.selectFile(file.fileName());
        // The dialog shows its files in a list or in a table of details; the one on screen counts.
        QAbstractItemView* list = nullptr;
        for (QAbstractItemView* view : dialog.findChildren<QAbstractItemView*>()) {
            if (view->isVisible() && (view->objectName() == "listView" ||
                                      view->objectName() == "treeView")) {
                list = view;
            }
        }
        QVERIFY(list != nullptr);
        QVERIFY(waitUntil([&] { return !list->selectionModel()->selectedIndexes().isEmpty(); }));
        QTest::qWait(100);
        keep(dialog.grab(), "export-dialog");
        const QModelIndex selected = list->selectionModel()->selectedIndexes().front();
        const QImage image = list->viewport()->grab().toImage();
        const qreal ratio = image.devicePixelRatio();
        const QRect row = list->visualRect(selected);
        const QRect area(qRound(row.left() * ratio), qRound(row.top() * ratio),
                         qRound(row.width() * ratio), qRound(row.height() * ratio));
        const auto [background, measured] = textContrast(image, area.intersected(image.rect()));
        QVERIFY2(measured >= 4.5, qPrintable(QString("contrast %1").arg(measured)));
        // The dark theme's selection, a muted accent under light text, not the bright accent of
        // the palette that other item views keep.
        QVERIFY2(luminance(background) < 0.2, qPrintable(background.name()));
    }

    // The status box sums up the selected drive's own last operation, or none; the log keeps
    // every operation of the session, each naming its drive; the export says where it wrote.
    void resultsBelongToTheirDrive()
    {
        Window w(world({stick("disk4", "Alpha Stick", {fat32("ALPHA")}, 64'000'000),
                        stick("disk5", "Beta Stick", {fat32("BETA")}, 64'000'000)}));
        QVERIFY(w.ok);
        QVERIFY(choose(w.view.get(), "physicalDrive", "Alpha Stick"));
        w.primary()->click();
        QVERIFY(w.runToEnd());
        QCOMPARE(w.text("statusTitle"), QString("Completed"));
        const QString alphaDetail = w.text("statusDetail");

        // Another drive has had no operation: nothing of Alpha's is claimed for it.
        QVERIFY(choose(w.view.get(), "physicalDrive", "Beta Stick"));
        QCOMPARE(w.text("statusTitle"), QString("Ready"));
        QVERIFY(w.text("statusDetail") != alphaDetail);
        QVERIFY(!w.find<QPushButton>("exportReport")->isEnabled());
        w.primary()->click();
        QVERIFY(w.runToEnd());

        const QString log = w.find<QTextEdit>("activityLog")->toPlainText();
        const QRegularExpression heading(QString::fromUtf8(
            "[0-9]{1,2}:[0-9]{2}.*Read scan · disk([45]) · (Alpha|Beta) Stick"));
        QStringList drives;
        for (auto it = heading.globalMatch(log); it.hasNext();) {
            drives << it.next().captured(1);
        }
        QCOMPARE(drives, QStringList({"4", "5"}));

        QVERIFY(choose(w.view.get(), "physicalDrive", "Alpha Stick"));
        QCOMPARE(w.text("statusTitle"), QString("Completed"));
        QCOMPARE(w.text("statusDetail"), alphaDetail);

        // The report is Alpha's, names it, and the window says where it went.
        QTemporaryDir folder;
        const QString path = folder.filePath("alpha.txt");
        w.view->setSaveLocationChooser([&](const QString&) { return path; });
        QVERIFY(!w.find<QLabel>("reportSaved")->isVisibleTo(w.view.get()));
        w.find<QPushButton>("exportReport")->click();
        QFile report(path);
        QVERIFY(report.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(report.readAll());
        QVERIFY2(text.contains(QString::fromUtf8("\nDrive disk4 · Alpha Stick")), qPrintable(text));
        QVERIFY(!text.contains("Beta"));
        QVERIFY(w.find<QLabel>("reportSaved")->isVisibleTo(w.view.get()));
        QCOMPARE(w.text("reportSaved"), "Report saved to " + QDir::toNativeSeparators(path));
        keep(w.view->grab(), "results-per-drive");

        w.find<QPushButton>("clearLog")->click();
        QVERIFY(w.manager.operations().empty());
        QCOMPARE(w.text("statusTitle"), QString("Ready"));
        QVERIFY(!w.find<QLabel>("reportSaved")->isVisibleTo(w.view.get()));
    }

    // Twin drives (same model and size) are told apart in the picker by their serial numbers,
    // which the inspector shows too.
    void twinDrivesShowTheirSerials()
    {
        json a = stick("disk4", "USB Flash Disk", {fat32("ONE")}, 64'000'000);
        a["info"] = {{"SerialNumber", "AA11"}};
        json b = stick("disk5", "USB Flash Disk", {fat32("TWO")}, 64'000'000);
        b["info"] = {{"SerialNumber", "BB22"}};
        Window w(world({a, b}));
        QVERIFY(w.ok);
        auto* picker = w.find<QComboBox>("physicalDrive");
        QCOMPARE(picker->itemText(1), QString::fromUtf8("USB Flash Disk · 64 MB · disk4 · serial AA11"));
        QCOMPARE(picker->itemText(2), QString::fromUtf8("USB Flash Disk · 64 MB · disk5 · serial BB22"));
        QVERIFY(choose(w.view.get(), "physicalDrive", "USB Flash Disk · 64 MB · disk5"));
        QVERIFY(w.find<ElidedLabel>("inspectorDevicePath")->toolTip().contains("serial BB22") ||
                w.find<ElidedLabel>("inspectorDevicePath")->text().contains("serial BB22"));
    }

    // A protected drive says which of its devices protects it and why; an unmounted volume's
    // marker protects it as a mounted one's does.
    void protectedDriveSaysWhy()
    {
        json windows = {{"fileSystem", "NTFS"},
                        {"name", "Windows"},
                        {"mounted", false},
                        {"files", {"/Windows/System32/winload.efi"}}};
        Window w(world({stick("disk4", "Walnut Portable", {windows})}));
        QVERIFY(w.ok);
        QVERIFY(w.view->form().selected.has_value());
        w.view->sync();
        auto* lock = w.find<QLabel>("inspectorLock");
        QVERIFY(lock != nullptr);
        QCOMPARE(lock->text().remove(QChar(0x2060)),
                 QString("Protected system, boot, or recovery drive: disk4s1 holds a "
                         "Windows boot loader (/Windows/System32/winload.efi)"));
        QVERIFY(choose(w.view.get(), "diskOperation", "Reset partitions"));
        QCOMPARE(w.text("operationHint"),
                 QString::fromUtf8(message(DiskIssue::protectedDisk).data()));
        QVERIFY(!w.primary()->isEnabled());
        waitUntil([] { return false; }, 300);
        keep(w.view->grab(), "protected-why");
    }

    // Nothing changes by a stray wheel notch or a closed window: an unfocused picker passes the
    // wheel on, a scan is stopped only when the user says so, and Ctrl+Q closes the window.
    void inputThatChangesThingsByAccident()
    {
        json slow = stick("disk5", "Slow Stick", {fat32("SLOW")}, 256'000'000);
        slow["readDelayMs"] = 40;
        Window w(world({stick("disk4", "Alpha Stick", {fat32("ALPHA")}), slow}));
        QVERIFY(w.ok);
        QVERIFY(choose(w.view.get(), "physicalDrive", "Slow Stick"));
        auto* picker = w.find<QComboBox>("physicalDrive");
        w.find<QPushButton>("refreshDrives")->setFocus();
        const int before = picker->currentIndex();
        for (int notch : {120, -120}) {
            QWheelEvent wheel(QPointF(10, 10), picker->mapToGlobal(QPointF(10, 10)), QPoint(),
                              QPoint(0, notch), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                              false);
            QApplication::sendEvent(picker, &wheel);
            QCOMPARE(picker->currentIndex(), before);
        }
        QVERIFY(w.view->form().selected.has_value());
        QCOMPARE(w.view->form().selected->bsd, std::string("disk5"));

        w.primary()->click();
        QVERIFY(waitUntil([&] { return w.manager.progress().value_or(0) > 0; }));
        // Closing asks; "Keep Open" keeps the scan and the window.
        QString asked;
        w.answerQuit("Keep Open", &asked);
        QVERIFY(!w.view->close());
        QCOMPARE(asked, QString("A read scan is running."));
        QVERIFY(w.manager.running());
        QVERIFY(!w.manager.stopRequested());
        // Ctrl+Q asks the same; stopping ends the scan with its partial result.
        asked.clear();
        w.answerQuit("Stop Scan and Quit", &asked);
        w.view->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.view.get()));
        QTest::keyClick(w.view.get(), Qt::Key_Q, Qt::ControlModifier);
        QCOMPARE(asked, QString("A read scan is running."));
        QVERIFY(w.manager.stopRequested());
        QVERIFY(!w.view->isVisible());
        QVERIFY(waitUntil([&] { return !w.manager.running(); }));
    }

    // A scan runs in one window; a second window's scan is refused as busy and shows that one
    // from its status record, following it until it ends.
    void busyShowsTheOperationRunningElsewhere()
    {
        json disk = stick("disk4", "Alpha Stick", {fat32("ALPHA")}, 64'000'000);
        disk["readDelayMs"] = 60;
        Window first(world({disk}));
        QVERIFY(first.ok);
        DiskManager manager;
        ContentView second(manager);
        second.resize(1200, 760);
        QSignalSpy listed(&second, &ContentView::refreshed);
        second.show();
        QVERIFY(listed.count() > 0 || listed.wait(20000));

        first.primary()->click();
        QVERIFY(waitUntil([&] { return first.manager.progress().value_or(0) > 0; }));
        const QString record = QString::fromStdString(
            (first.world.dir() / "var/run/tarnwell" / std::string(status::kFileName)).string());
        QVERIFY(QFile::exists(record));

        second.findChild<QPushButton*>("operationPrimary")->click();
        QVERIFY(waitUntil([&] { return !manager.running(); }));
        QCOMPARE(manager.operation()->issue, std::optional(DiskIssue::busy));
        // Refused before any authorization was asked for.
        QVERIFY(manager.operation()->stages.empty());
        QVERIFY(manager.elsewhere().has_value());
        auto* title = second.findChild<QLabel*>("statusTitle");
        auto* detail = second.findChild<QLabel*>("statusDetail");
        QCOMPARE(title->text(), QString("Another disk operation is running"));
        const QRegularExpression line(QString::fromUtf8(
            "^disk4 \\(Alpha Stick\\) · Read scan · [0-9]{1,3} % · started [0-9]{2}:[0-9]{2}$"));
        QVERIFY2(line.match(detail->text()).hasMatch(), qPrintable(detail->text()));
        keep(second.grab(), "busy-elsewhere");

        // A window opened while it runs shows it at once, and starts nothing meanwhile.
        {
            DiskManager late;
            ContentView third(late);
            third.resize(1200, 760);
            QSignalSpy opened(&third, &ContentView::refreshed);
            third.show();
            QVERIFY(opened.count() > 0 || opened.wait(20000));
            QCOMPARE(third.findChild<QLabel*>("statusTitle")->text(),
                     QString("Another disk operation is running"));
            QVERIFY(!third.findChild<QPushButton*>("operationPrimary")->isEnabled());
            QCOMPARE(third.findChild<QLabel*>("operationHint")->text(),
                     QString::fromUtf8(message(DiskIssue::busy).data()));
            third.prepare();
            QVERIFY(!late.operation());
            keep(third.grab(), "elsewhere-at-open");
        }

        // Followed: the percentage moves on, then the end shows and the record is gone.
        const QString seen = detail->text();
        QVERIFY(waitUntil([&] { return detail->text() != seen; }, 20000));
        QVERIFY(first.runToEnd());
        QVERIFY(waitUntil([&] { return manager.elsewhereEnded(); }, 5000));
        QCOMPARE(title->text(), QString("Ready"));
        QCOMPARE(detail->text(),
                 QString("The other disk operation has ended. You can start yours now."));
        QVERIFY(!QFile::exists(record));
        QVERIFY(waitUntil([&] { return !manager.refreshing(); }));
    }

private:
    ReleaseServer releases_{R"({"LatestVersion": "9.0.0", "DownloadUrl": "download"})"};
};

}  // namespace tarnwell

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    tarnwell::Theme::apply(application);
    tarnwell::ContentViewTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "ContentView_test.moc"
