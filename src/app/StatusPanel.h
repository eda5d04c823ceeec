#pragma once

#include <QWidget>

#include <optional>
#include <string>

#include "coordination/OperationLog.h"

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
    SurfaceMapView* surface_ = nullptr;
};

}  // namespace tarnwell
