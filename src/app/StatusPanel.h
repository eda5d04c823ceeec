#pragma once

#include <QWidget>

#include <optional>
#include <string>

#include "coordination/OperationLog.h"

class QLabel;
class QProgressBar;

namespace tarnwell {

class DiskManager;

// The outcome needs attention: an issue, or a result with unreadable bytes.
bool problem(const std::optional<OperationLog>& operation);
std::string statusTitle(const std::optional<OperationLog>& operation, bool running);
std::string statusDetail(const std::optional<OperationLog>& operation, bool running);
// "1 hr, 5 min remaining": whole seconds, the two largest units that are not zero; absent when
// the time is missing, not finite, negative or a week or more.
std::optional<std::string> timeLeftText(std::optional<double> eta);
// The fraction as a whole percentage in the user's locale ("46%").
std::string percentText(double progress);

// Sums up the state: symbol, title, detail and, while running, the progress.
class StatusPanel : public QWidget {
public:
    explicit StatusPanel(const DiskManager& manager, QWidget* parent = nullptr);
    void sync();

private:
    const DiskManager& manager_;
    QLabel* symbol_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* detail_ = nullptr;
    QWidget* progressArea_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QWidget* progressRow_ = nullptr;
    QLabel* percent_ = nullptr;
    QLabel* timeLeft_ = nullptr;
};

}  // namespace tarnwell
