// The window of a build that names no update service, started without TARNWELL_UPDATE_BASE: a
// process of its own, since the service's address is read once per process.
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>

#include <nlohmann/json.hpp>

#include "app/ContentView.h"
#include "app/testing/AppDriver.h"
#include "coordination/DiskManager.h"
#include "testing/TempWorld.h"

namespace tarnwell {

class NoUpdateServiceTest : public QObject {
    Q_OBJECT

private slots:
    void checkUpdatesSaysThatNoServiceIsNamedAndAboutLinksNowhere()
    {
        qunsetenv(ServiceEndpoints::kBaseVariable);
        if (!ServiceEndpoints::bases().empty()) {
            QSKIP("this build names an update service (TARNWELL_UPDATE_PRIMARY)");
        }
        test_support::TempWorld world(nlohmann::json{{"disks", nlohmann::json::array()}});
        DiskManager manager;
        ContentView view(manager);
        view.resize(1200, 760);
        QSignalSpy refreshed(&view, &ContentView::refreshed);
        view.show();
        QVERIFY(refreshed.count() > 0 || refreshed.wait(20000));

        auto* button = view.findChild<QAbstractButton*>("navUpdates");
        button->click();
        // Answered at once: there is nothing to ask the network.
        QVERIFY(view.alert() != nullptr);
        QVERIFY(!view.checkingUpdate());
        QVERIFY2(view.alert()->informativeText().contains("names no update service"),
                 qPrintable(view.alert()->informativeText()));
        QVERIFY(view.alert()->findChild<QAbstractButton*>("downloadUpdate") == nullptr);
        view.alert()->reject();

        view.setShowAbout(true);
        QVERIFY(view.findChild<QLabel*>("websiteLink") == nullptr);
        QVERIFY(view.findChild<QLabel*>("contactLink") == nullptr);
    }
};

}  // namespace tarnwell

QTEST_MAIN(tarnwell::NoUpdateServiceTest)
#include "NoUpdateService_test.moc"
