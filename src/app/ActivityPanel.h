#pragma once

#include <QWidget>

#include <cstddef>
#include <optional>

#include "coordination/OperationLog.h"

class QPushButton;
class QTextEdit;

namespace tarnwell {

class DiskManager;

// The stages, times and outcome of the current or last operation, as selectable text.
class ActivityPanel : public QWidget {
    Q_OBJECT

public:
    explicit ActivityPanel(const DiskManager& manager, QWidget* parent = nullptr);
    void sync();

signals:
    void exportRequested();
    void clearRequested();

private:
    const DiskManager& manager_;
    QTextEdit* log_ = nullptr;
    QPushButton* export_ = nullptr;
    QPushButton* clear_ = nullptr;
    QString html_;
    // What the automatic scrolling watches: stage count, result-line count, issue, presence.
    struct Shape {
        bool present = false;
        std::size_t stages = 0;
        std::size_t resultLines = 0;
        std::optional<DiskIssue> issue;
        bool operator==(const Shape&) const = default;
    };
    std::optional<Shape> shape_;
};

}  // namespace tarnwell
