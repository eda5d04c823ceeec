#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkProxy>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

#include <cmath>
#include <limits>
#include <chrono>
#include <memory>

#include "app/ContentView.h"
#include "app/FormState.h"
#include "app/InspectorPanel.h"
#include "app/StatusPanel.h"
#include "app/Theme.h"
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

json world(json disks, const std::string& authorization = "granted")
{
    return {{"authorization", authorization}, {"disks", std::move(disks)}};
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
        return waitUntil([&] { return settled.count() > 0 && !manager.running(); }, 60000);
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

    void resetConfirmation_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("exact") << "ERASE disk4" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("one character short") << "ERASE disk" << false;
        QTest::newRow("another disk") << "ERASE disk41" << false;
        QTest::newRow("trailing space") << "ERASE disk4 " << false;
        QTest::newRow("two spaces") << "ERASE  disk4" << false;
        QTest::newRow("other case") << "erase disk4" << false;
    }
    void resetConfirmation()
    {
        QFETCH(QString, typed);
        QFETCH(bool, enabled);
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
        const QString log = w.find<QTextEdit>("activityLog")->toPlainText();
        QVERIFY(log.startsWith("Read scan"));
        QVERIFY(log.contains(w.text("statusDetail")));
        QVERIFY(!w.find<QWidget>("statusProgress")->isVisible());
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

        // A writable place: the file is replaced by the report, as UTF-8.
        w.view->setSaveLocationChooser([&](const QString&) { return existing; });
        exportButton->click();
        QVERIFY(old.open(QIODevice::ReadOnly));
        QCOMPARE(old.readAll(), QByteArray::fromStdString(w.manager.operation()->report()));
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
