#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "coordination/OperationLog.h"
#include "model/Records.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace tarnwell {

class DiskManager;
class SurfaceMapView;

// The outcome needs attention: an issue, or a result that tells of harm to the data.
bool problem(const OperationLog* operation);
std::string statusTitle(const OperationLog* operation, bool running);
std::string statusDetail(const OperationLog* operation, bool running);

// Sums up the state: symbol, title, detail and, while running, the progress.
class StatusPanel : public QWidget {
public:
    explicit StatusPanel(DiskManager& manager, QWidget* parent = nullptr);
    // Shows `shown`: the running operation, or the selected drive's last one (null: none). An
    // operation of another drive is never summed up here.
    void sync(const OperationLog* shown);
    // Called with the drive of the last operation when its "Eject" button is pressed.
    void setEjectAction(std::function<void(const Drive&)> eject) { eject_ = std::move(eject); }
    // The drive the "Eject" button would eject now: the last operation's drive once that has
    // ended, while it is still listed and not protected; null otherwise.
    const Drive* ejectable() const;

private:
    DiskManager& manager_;
    QLabel* symbol_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* detail_ = nullptr;
    QWidget* progressArea_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QWidget* progressRow_ = nullptr;
    QLabel* percent_ = nullptr;
    QLabel* timeLeft_ = nullptr;
    QLabel* live_ = nullptr;
    std::string liveText_;  // the running scan's or check's speed, a scan's unreadable areas
    QPushButton* stop_ = nullptr;
    QPushButton* ejectButton_ = nullptr;
    std::function<void(const Drive&)> eject_;
    SurfaceMapView* surface_ = nullptr;
};

}  // namespace tarnwell
