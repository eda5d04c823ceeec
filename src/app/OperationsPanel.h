#pragma once

#include <QWidget>

#include <vector>

#include "app/FormState.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace tarnwell {

class DiskManager;
class Panel;

// Where the user picks a drive, an action and its settings, sees at once whether the combination
// is allowed, and starts it. Edits the form it is given and says so; the view decides the rest.
class OperationsPanel : public QWidget {
    Q_OBJECT

public:
    OperationsPanel(FormState& form, const DiskManager& manager, QWidget* parent = nullptr);

    // Shows the form and the manager's fields as they are now.
    void sync();
    // Whether a listing has ended since the window opened: until then an empty drive list only
    // means that none has been read yet.
    void setListed(bool listed) { listed_ = listed; }

signals:
    void formEdited();
    void prepareRequested();
    // The image file button: the view asks for the file and measures it.
    void chooseImageRequested();
    void refreshRequested();

private:
    void build();
    void edited();

    FormState& form_;
    bool listed_ = false;
    const DiskManager& manager_;
    std::vector<DiskIdentity> driveRows_;

    QWidget* body_ = nullptr;
    QComboBox* drivePicker_ = nullptr;
    QLabel* catalogError_ = nullptr;
    QComboBox* actionPicker_ = nullptr;
    QWidget* volumeField_ = nullptr;
    QComboBox* volumePicker_ = nullptr;
    QWidget* fileSystemRow_ = nullptr;
    QComboBox* fileSystemPicker_ = nullptr;
    QLineEdit* labelField_ = nullptr;
    QWidget* schemeField_ = nullptr;
    QComboBox* schemePicker_ = nullptr;
    QCheckBox* fullCheck_ = nullptr;
    QWidget* imageField_ = nullptr;
    QPushButton* chooseImage_ = nullptr;
    QLabel* imageName_ = nullptr;
    QLabel* imageDetail_ = nullptr;
    QCheckBox* verifyImage_ = nullptr;
    QWidget* clusterGroup_ = nullptr;
    QToolButton* disclosure_ = nullptr;
    QWidget* clusterField_ = nullptr;
    QComboBox* clusterPicker_ = nullptr;
    QLabel* clusterSummary_ = nullptr;
    QLabel* hintSymbol_ = nullptr;
    QLabel* hint_ = nullptr;
    QPushButton* primary_ = nullptr;
    QPushButton* refresh_ = nullptr;
};

}  // namespace tarnwell
