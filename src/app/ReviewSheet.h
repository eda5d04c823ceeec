#pragma once

#include <QDialog>
#include <QUuid>

#include <string>
#include <vector>

#include "model/Models.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace tarnwell {

// A write waiting for the user's consent: the plan as prepared and the drive as it was then.
struct Review {
    QUuid id;
    DiskPlan plan;
    Drive drive;
};

// The modal sheet that restates a write before it runs. A reset asks for the disk's confirmation
// text, compared exactly; the destructive button is never the default, so Return never erases.
class ReviewSheet : public QDialog {
    Q_OBJECT

public:
    // `imageLines`: for an image write, what the image is and holds, one line each.
    ReviewSheet(const DiskPlan& plan, const Drive& drive, QWidget* parent = nullptr,
                const std::vector<std::string>& imageLines = {});

signals:
    // The user pressed the destructive button with this text typed. The receiver closes the sheet.
    void confirmed(const QString& typed);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void typedChanged();

    DiskPlan plan_;
    Drive drive_;
    QLineEdit* typed_ = nullptr;
    QLabel* mismatch_ = nullptr;
    QPushButton* confirm_ = nullptr;
};

}  // namespace tarnwell
