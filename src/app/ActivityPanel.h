#pragma once

#include <QWidget>

#include <cstddef>
#include <optional>

#include "coordination/OperationLog.h"

class QLabel;
class QPushButton;
class QTextEdit;

namespace tarnwell {

class DiskManager;

// The operations of this session, oldest first, each headed by its start time, action, drive and
// volume, with its stages, times and outcome, as selectable text.
class ActivityPanel : public QWidget {
    Q_OBJECT

public:
    explicit ActivityPanel(const DiskManager& manager, QWidget* parent = nullptr);
    // `reported` is the operation "Export report" writes (the one the status box shows); null:
    // none, and the button is disabled.
    void sync(const OperationLog* reported);
    // Says under the log where the report was written; an empty path takes the line away.
    void showSaved(const QString& path);

signals:
    void exportRequested();
    void clearRequested();

private:
    const DiskManager& manager_;
    QTextEdit* log_ = nullptr;
    QPushButton* export_ = nullptr;
    QPushButton* clear_ = nullptr;
    QLabel* saved_ = nullptr;
    QString html_;
    // What the automatic scrolling watches: stage count, result-line count, issue, presence.
    struct Shape {
        std::size_t operations = 0;
        bool present = false;
        std::size_t stages = 0;
        std::size_t resultLines = 0;
        std::optional<DiskIssue> issue;
        bool operator==(const Shape&) const = default;
    };
    std::optional<Shape> shape_;
};

}  // namespace tarnwell
