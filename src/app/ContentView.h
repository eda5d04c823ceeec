#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

#include "app/AboutPage.h"
#include "app/FormState.h"
#include "app/ReviewSheet.h"
#include "image/Transfer.h"

#include <QMessageBox>
class QStackedWidget;

namespace tarnwell {

class DeviceWatch;
struct OperationLog;

class ActivityPanel;
class DiskManager;
class InspectorPanel;
class OperationsPanel;
class Sidebar;
class StatusPanel;

// The main view: the sidebar, the drive tools and About pages, and all state they share. Redraws
// from the manager's fields whenever one of them is assigned.
class ContentView : public QWidget {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kRefreshInterval{12000};

    explicit ContentView(DiskManager& manager, QWidget* parent = nullptr);
    ~ContentView() override;

    // Reloads the drive list when nothing is under way, then settles the selection; `done` runs
    // once that is finished.
    void refresh(std::function<void()> done = {});
    // The primary button's action: a scan runs at once, a write opens the review.
    void prepare();
    // Runs the plan through the manager, then refreshes.
    void run(const DiskPlan& plan, const Drive& drive);
    void checkForUpdates();
    void exportReport();

    const FormState& form() const { return form_; }
    FormState& form() { return form_; }
    const std::optional<Review>& review() const { return review_; }
    bool showAbout() const { return showAbout_; }
    bool checkingUpdate() const { return checkingUpdate_; }
    void setShowAbout(bool value);
    // Redraws every panel from the state and the manager.
    void sync();
    // The operation the status box sums up and "Export report" writes: the run under way, else
    // the selected drive's last one; null when there is none.
    const OperationLog* shownOperation() const;

    // Hooks for the screenshot tool and the tests: the length of the refresh cycle, how the
    // save location is asked for (the save dialog by default; an empty answer cancels) and how a
    // web address is opened (the default browser).
    void setRefreshInterval(std::chrono::milliseconds interval);
    // Reloads the drive list after each burst of block-device events the watch reports, besides
    // the cycle, with the cycle's refusals (never under a review or a run).
    void followDevices(DeviceWatch& watch);
    void setSaveLocationChooser(std::function<QString(const QString& presetName)> chooser);
    void setUrlOpener(std::function<void(const QUrl&)> opener);
    // How the image file is asked for (an open dialog to write one, a save dialog to save one; an
    // empty answer cancels), and taking a file as chosen: measured on a background thread.
    void setImageChooser(std::function<QString(DiskAction action, const QString& preset)> chooser);
    void chooseImage();
    void useImage(const QString& path);
    ReviewSheet* reviewSheet() const { return sheet_; }
    QMessageBox* alert() const { return alert_; }

signals:
    // A refresh has settled the selection (after its reload, or at once when it skipped one).
    void refreshed();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void openReview(Review review);
    std::function<QString(DiskAction, const QString&)> imageChooser_;
    // The image chosen to write, as measured; which measuring is the current one.
    std::shared_ptr<const image::ImageInfo> imageInfo_;
    std::uint64_t measuring_ = 0;
    void showUpdateAlert(const UpdateNotice& notice);
    void showExportError(const QString& why);
    void tick();
    void devicesChanged();

    DiskManager& manager_;
    FormState form_;
    std::optional<Review> review_;
    std::optional<UpdateNotice> update_;
    bool showAbout_ = false;
    bool didLoad_ = false;
    bool appeared_ = false;
    bool checkingUpdate_ = false;
    bool exportError_ = false;
    // Devices changed while a listing was under way; that listing may have missed them.
    bool devicesPending_ = false;

    QTimer cycle_;
    std::function<QString(const QString&)> chooseSaveLocation_;
    std::function<void(const QUrl&)> openUrl_;

    Sidebar* sidebar_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    OperationsPanel* operations_ = nullptr;
    InspectorPanel* inspector_ = nullptr;
    ActivityPanel* activity_ = nullptr;
    StatusPanel* status_ = nullptr;
    QPointer<ReviewSheet> sheet_;
    QPointer<QMessageBox> alert_;
};

}  // namespace tarnwell
