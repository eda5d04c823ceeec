/*
 * Builds the operation form once and from then on keeps its widgets in step with FormState and
 * DiskManager. Data runs in a circle: a widget's signal writes the user's choice to the form and
 * calls edited(), which runs sync() and then emits formEdited. sync() derives everything visible
 * from the form and the manager and never writes to the form, so it can be repeated freely. The
 * panel starts no disk work itself; the buttons pass requests on as signals. Programmatic changes
 * must not look like user input, which is why sync() blocks signals or relies on ones that only
 * the user triggers.
 */
#include "app/OperationsPanel.h"

#include <filesystem>

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/Widgets.h"
#include "coordination/DiskManager.h"
#include "model/Text.h"

namespace tarnwell {

namespace {

// Passes the length along because a string_view need not end in a null character.
QString qs(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// One picker entry. The value is what the handlers read back; an invalid QVariant marks the
// placeholder row that stands for no choice.
struct Row {
    QString text;
    QVariant value;
    bool operator==(const Row&) const = default;
};

// Replaces the rows only when they differ, so an open list or the keyboard position is not
// disturbed by a redraw, and selects `current` without reporting it as the user's choice.
void setRows(QComboBox* picker, const std::vector<Row>& rows, int current)
{
    const QSignalBlocker block(picker);
    // The counts are compared first, which keeps rows[i] in range in the loop; the loop ends at
    // the first difference.
    bool same = picker->count() == static_cast<int>(rows.size());
    for (int i = 0; same && i < picker->count(); ++i) {
        same = picker->itemText(i) == rows[i].text && picker->itemData(i) == rows[i].value;
    }
    if (!same) {
        picker->clear();
        for (const Row& row : rows) {
            picker->addItem(row.text, row.value);
        }
    }
    // Set in either case: clear() loses the selection, and with unchanged rows the form may still
    // have moved to another one.
    picker->setCurrentIndex(current);
    // The full text is offered as a tool tip only when it does not fit, with 30 pixels of the
    // width kept back. In a picker 200 wide, a text of 180 gets one and a text of 160 does not. An
    // index of -1 clears it.
    picker->setToolTip(current >= 0 && picker->view()->fontMetrics().horizontalAdvance(
                                           picker->currentText()) > picker->width() - 30
                           ? plainToolTip(picker->currentText())
                           : QString());
}

// The default argument is evaluated on each call, so each picker gets a combo box of its own. It
// has no parent yet; the layout it is added to takes care of that.
QComboBox* picker(const char* name, QComboBox* combo = new QComboBox)
{
    combo->setObjectName(name);
    // Sizes the box by a fixed minimum of 8 characters instead of its longest row, so a long drive
    // name cannot widen the panel.
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo->setMinimumContentsLength(8);
    combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // A plain list view takes the style sheet; the default delegate would keep the native look.
    combo->setView(new QListView);
    takeWheelOnlyWhenFocused(combo);
    return combo;
}

}  // namespace

// Both references are kept, so the form and the manager must outlive the panel. build() has to
// come first, as sync() uses the widgets it creates.
OperationsPanel::OperationsPanel(FormState& form, const DiskManager& manager, QWidget* parent)
    : QWidget(parent), form_(form), manager_(manager)
{
    build();
    sync();
}

// Runs once. The handlers for drive, operation, volume, file system and scheme share a pattern:
// read the row's value, call the form's setter only if it differs, then edited(). The comparison
// matters because the setters reset dependent fields even for an equal value.
void OperationsPanel::build()
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* panel = new Panel(panelTitle("Drive operation", "slider.horizontal.3"));
    outer->addWidget(panel);

    // Holds all the controls, so that sync() can lock the whole form with one call while an
    // operation runs.
    body_ = new QWidget;
    auto* stack = new QVBoxLayout(body_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(14);
    panel->content()->addWidget(body_);

    // A row is "model · size · name · serial": a long model is shortened, never what follows.
    drivePicker_ = picker("physicalDrive", new TailKeepingPicker(-1));
    drivePicker_->setAccessibleName("Physical drive");
    stack->addWidget(field("Physical drive", drivePicker_));
    connect(drivePicker_, &QComboBox::activated, this, [this](int index) {
        // Row 0 is the placeholder, so row n belongs to driveRows_[n - 1]: row 3 gives
        // driveRows_[2]. Row 0 and an index out of range both mean no drive.
        const std::optional<DiskIdentity> chosen =
            index >= 1 && index - 1 < static_cast<int>(driveRows_.size())
                ? std::optional(driveRows_[index - 1])
                : std::nullopt;
        // Picking the same drive again must not go through select(), which would forget the chosen
        // volume and allocation unit.
        if (chosen != form_.selected) {
            form_.select(chosen);
        }
        edited();
    });

    catalogError_ = textLabel({}, Theme::TextStyle::caption, Theme::orange());
    catalogError_->setObjectName("catalogError");
    stack->addWidget(catalogError_);

    actionPicker_ = picker("diskOperation");
    actionPicker_->setAccessibleName("Operation");
    // These rows are fixed, so they are filled in here and sync() only moves the selection.
    for (DiskAction action : kFormDiskActions) {
        // The image actions ask for a file first.
        actionPicker_->addItem(qs(rawValue(action)) + (movesImage(action) ? QString::fromUtf8("\u2026")
                                                                          : QString()),
                               static_cast<int>(action));
    }
    stack->addWidget(field("Operation", actionPicker_));
    connect(actionPicker_, &QComboBox::activated, this, [this](int index) {
        const auto chosen = static_cast<DiskAction>(actionPicker_->itemData(index).toInt());
        if (chosen != form_.action) {
            form_.chooseAction(chosen);
        }
        edited();
    });

    volumePicker_ = picker("targetVolume");
    volumePicker_->setAccessibleName("Target volume");
    volumeField_ = field("Target volume", volumePicker_);
    stack->addWidget(volumeField_);
    connect(volumePicker_, &QComboBox::activated, this, [this](int index) {
        const QVariant value = volumePicker_->itemData(index);
        // The placeholder row has no valid value and becomes "no volume"; the other rows carry the
        // volume's id.
        const std::optional<std::string> chosen =
            value.isValid() ? std::optional(value.toString().toStdString()) : std::nullopt;
        if (chosen != form_.volumeID) {
            form_.chooseVolume(chosen);
        }
        edited();
    });

    fileSystemRow_ = new QWidget;
    auto* row = new QHBoxLayout(fileSystemRow_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    fileSystemPicker_ = picker("fileSystem");
    fileSystemPicker_->setAccessibleName("File system");
    // sync() selects by using the enum value as the row number, so this list must run in enum
    // order from 0. The partition schemes below follow the same rule.
    for (FileSystem fs : kAllFileSystems) {
        fileSystemPicker_->addItem(qs(rawValue(fs)), static_cast<int>(fs));
    }
    connect(fileSystemPicker_, &QComboBox::activated, this, [this](int index) {
        const auto chosen = static_cast<FileSystem>(fileSystemPicker_->itemData(index).toInt());
        if (chosen != form_.fileSystem) {
            form_.chooseFileSystem(chosen);
        }
        edited();
    });
    labelField_ = new QLineEdit;
    labelField_->setObjectName("volumeLabel");
    labelField_->setAccessibleName("Volume label");
    labelField_->setPlaceholderText("Volume label");
    // textEdited is emitted for the user's typing but not for setText(), so sync() can correct the
    // field without coming back here.
    connect(labelField_, &QLineEdit::textEdited, this, [this](const QString& text) {
        form_.label = text.toStdString();
        edited();
    });
    // Return in the label starts what the primary button starts (for a write, only the review).
    connect(labelField_, &QLineEdit::returnPressed, this, [this] {
        // primary_ is created further down, which is fine because the pointer is read when the key
        // is pressed. The label thus follows the same enabled state as the button.
        if (primary_->isEnabled()) {
            primary_->click();
        }
    });
    row->addWidget(field("File system", fileSystemPicker_), 1, Qt::AlignTop);
    row->addWidget(field("Volume label", labelField_), 1, Qt::AlignTop);
    stack->addWidget(fileSystemRow_);

    schemePicker_ = picker("partitionScheme");
    schemePicker_->setAccessibleName("Partition scheme");
    for (PartitionScheme scheme : kAllPartitionSchemes) {
        schemePicker_->addItem(qs(rawValue(scheme)), static_cast<int>(scheme));
    }
    schemeField_ = field("Partition scheme", schemePicker_);
    stack->addWidget(schemeField_);
    connect(schemePicker_, &QComboBox::activated, this, [this](int index) {
        const auto chosen = static_cast<PartitionScheme>(schemePicker_->itemData(index).toInt());
        if (chosen != form_.scheme) {
            form_.chooseScheme(chosen);
        }
        edited();
    });

    // A capacity check probes the drive at a few hundred positions; the full check writes and
    // reads back every block, which takes as long as writing the whole drive and reading it back.
    fullCheck_ = new QCheckBox("Full check (write and read back every block)");
    fullCheck_->setObjectName("fullCheck");
    fullCheck_->setFont(Theme::font(Theme::TextStyle::callout));
    fullCheck_->setCursor(Qt::PointingHandCursor);
    // Unlike activated, toggled is also emitted when the code changes the box. The comparison
    // ignores a state the form already has, and sync() blocks the signal as well.
    connect(fullCheck_, &QCheckBox::toggled, this, [this](bool checked) {
        if (checked != form_.fullCheck) {
            form_.fullCheck = checked;
            edited();
        }
    });
    stack->addWidget(fullCheck_);

    // Writing or saving an image: the file, what it holds, and whether to read the write back.
    imageField_ = new QWidget;
    auto* imageStack = new QVBoxLayout(imageField_);
    imageStack->setContentsMargins(0, 0, 0, 0);
    imageStack->setSpacing(6);
    auto* fileRow = new QWidget;
    auto* fileLayout = new QHBoxLayout(fileRow);
    fileLayout->setContentsMargins(0, 0, 0, 0);
    fileLayout->setSpacing(10);
    chooseImage_ = new QPushButton("Choose\u2026");
    chooseImage_->setObjectName("chooseImage");
    chooseImage_->setCursor(Qt::PointingHandCursor);
    // Only passes the request on. The chosen file comes back through the form's image fields,
    // which sync() then shows.
    connect(chooseImage_, &QPushButton::clicked, this, &OperationsPanel::chooseImageRequested);
    imageName_ = textLabel({}, Theme::TextStyle::callout, Theme::primaryText());
    imageName_->setObjectName("imageName");
    imageName_->setWordWrap(true);
    fileLayout->addWidget(chooseImage_, 0, Qt::AlignTop);
    fileLayout->addWidget(imageName_, 1);
    imageStack->addWidget(field("Image file", fileRow));
    imageDetail_ = textLabel({}, Theme::TextStyle::caption, Theme::secondaryText());
    imageDetail_->setObjectName("imageDetail");
    imageDetail_->setWordWrap(true);
    imageStack->addWidget(imageDetail_);
    verifyImage_ = new QCheckBox("Read the drive back after writing and compare");
    verifyImage_->setObjectName("verifyImage");
    verifyImage_->setFont(Theme::font(Theme::TextStyle::callout));
    verifyImage_->setCursor(Qt::PointingHandCursor);
    connect(verifyImage_, &QCheckBox::toggled, this, [this](bool checked) {
        if (checked != form_.verifyImage) {
            form_.verifyImage = checked;
            edited();
        }
    });
    imageStack->addWidget(verifyImage_);
    stack->addWidget(imageField_);

    clusterGroup_ = new QWidget;
    auto* group = new QVBoxLayout(clusterGroup_);
    group->setContentsMargins(0, 0, 0, 0);
    group->setSpacing(8);
    disclosure_ = new QToolButton;
    disclosure_->setObjectName("disclosure");
    disclosure_->setText("Allocation unit size");
    disclosure_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    disclosure_->setFont(Theme::font(Theme::TextStyle::callout));
    disclosure_->setIconSize(QSize(11, 11));
    disclosure_->setCursor(Qt::PointingHandCursor);
    disclosure_->setFocusPolicy(Qt::StrongFocus);
    connect(disclosure_, &QToolButton::clicked, this, [this] {
        // Folding the group leaves customCluster alone, so a size chosen earlier still applies and
        // clusterSummary() names it under the closed group.
        form_.showAdvanced = !form_.showAdvanced;
        edited();
    });
    group->addWidget(disclosure_);
    clusterPicker_ = picker("clusterSize");
    clusterPicker_->setAccessibleName("Cluster size");
    clusterField_ = field("Cluster size", clusterPicker_);
    group->addWidget(clusterField_);
    connect(clusterPicker_, &QComboBox::activated, this, [this](int index) {
        // The first row carries 0, the form's value for automatic. No other field depends on this
        // one, so it is written directly.
        form_.customCluster = clusterPicker_->itemData(index).toLongLong();
        edited();
    });
    clusterSummary_ = textLabel({}, Theme::TextStyle::caption, Theme::secondaryText());
    clusterSummary_->setObjectName("clusterSummary");
    group->addWidget(clusterSummary_);
    stack->addWidget(clusterGroup_);

    auto* hintRow = new QWidget;
    auto* hintLayout = new QHBoxLayout(hintRow);
    hintLayout->setContentsMargins(0, 0, 0, 0);
    hintLayout->setSpacing(6);
    hintSymbol_ = symbolLabel("exclamationmark.circle", Theme::orange(), 13);
    hintLayout->addWidget(hintSymbol_, 0, Qt::AlignTop);
    hint_ = textLabel({}, Theme::TextStyle::caption, Theme::secondaryText());
    hint_->setObjectName("operationHint");
    hintLayout->addWidget(hint_, 1);
    stack->addWidget(hintRow);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    primary_ = new QPushButton;
    primary_->setObjectName("operationPrimary");
    primary_->setProperty("large", true);
    primary_->setDefault(true);
    primary_->setCursor(Qt::PointingHandCursor);
    primary_->setIconSize(QSize(14, 14));
    primary_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The same signal for all actions; the receiver has to look at the form to know which one is
    // meant.
    connect(primary_, &QPushButton::clicked, this, &OperationsPanel::prepareRequested);
    refresh_ = new QPushButton("Refresh");
    refresh_->setObjectName("refreshDrives");
    refresh_->setProperty("large", true);
    refresh_->setCursor(Qt::PointingHandCursor);
    refresh_->setIcon(Theme::symbolIcon("arrow.clockwise", Theme::primaryText(), 14));
    refresh_->setIconSize(QSize(13, 13));
    connect(refresh_, &QPushButton::clicked, this, &OperationsPanel::refreshRequested);
    buttons->addWidget(primary_, 1);
    buttons->addWidget(refresh_);
    stack->addLayout(buttons);
}

// Call this after the form has been changed. The panel is brought up to date first, so whoever
// receives formEdited finds the widgets and the form in agreement.
void OperationsPanel::edited()
{
    sync();
    emit formEdited();
}

// Reads the form and the manager afresh each time and sets each widget from them. The order counts
// in places: the drive and volume are resolved first, since the rows, the hint and the button
// depend on them. Apart from the widgets it changes only driveRows_.
void OperationsPanel::sync()
{
    const std::vector<Drive>& drives = manager_.drives();
    // Both pointers may be null, and `drive` points into the manager's list. They are meant for
    // this call only and must not be stored.
    const Drive* drive = form_.drive(drives);
    const Volume* volume = form_.volume(drive);
    const bool running = manager_.running();
    body_->setEnabled(!running);

    // Drive picker.
    std::vector<Row> rows;
    // An empty list means "none" only once a listing has come in; before that the row says the
    // search is still going on.
    const QString none =
        listed_ ? QString("No external drives detected") : QString::fromUtf8("Looking for drives\u2026");
    rows.push_back({drives.empty() ? none : QString("Select an external drive"), QVariant()});
    // Rebuilt together with the rows, because the drive handler turns a row number into an
    // identity through it. The two must keep the same order, one apart for the placeholder.
    driveRows_.clear();
    int current = 0;
    for (const Drive& d : drives) {
        driveRows_.push_back(d.identity);
        rows.push_back({QString::fromStdString(driveRow(d, drives)),
                        QString::fromStdString(d.identity.bsd)});
        // Comparing addresses is enough, as form_.drive() returned a pointer into this same
        // vector. For the second drive listed, rows then holds 3 entries and current becomes 2. If
        // the selected drive is not listed, current stays 0 and the placeholder shows, though the
        // form still remembers the drive.
        if (drive == &d) {
            current = static_cast<int>(rows.size()) - 1;
        }
    }
    setRows(drivePicker_, rows, current);

    catalogError_->setVisible(manager_.catalogError().has_value());
    catalogError_->setText(QString::fromStdString(manager_.catalogError().value_or("")));

    {
        const QSignalBlocker block(actionPicker_);
        // Looked up by value, since the picker lists only the actions of kFormDiskActions and a
        // row number need not equal the enum value.
        actionPicker_->setCurrentIndex(actionPicker_->findData(static_cast<int>(form_.action)));
    }

    // These three flags decide which fields appear. Format works on a volume and lays a file
    // system; repair only works on a volume; reset and check lay both a partition map and a file
    // system. Scan and the image actions set none of them, so those fields are hidden.
    const bool onVolume = form_.action == DiskAction::format || form_.action == DiskAction::repair;
    const bool laysMap = form_.action == DiskAction::reset || form_.action == DiskAction::check;
    const bool laysFileSystem = form_.action == DiskAction::format || laysMap;
    volumeField_->setVisible(onVolume);
    rows = {{"Select a data volume", QVariant()}};
    current = 0;
    for (const Volume& v : eligibleVolumes(drive)) {
        rows.push_back(
            {QString::fromStdString(isolatedText(v.name) + " · " + v.id), QString::fromStdString(v.id)});
        // eligibleVolumes() returns copies, so the match goes by id; an address would never be
        // equal.
        if (volume != nullptr && volume->id == v.id) {
            current = static_cast<int>(rows.size()) - 1;
        }
    }
    setRows(volumePicker_, rows, current);

    fileSystemRow_->setVisible(laysFileSystem);
    clusterGroup_->setVisible(laysFileSystem);
    schemeField_->setVisible(laysMap);
    fullCheck_->setVisible(form_.action == DiskAction::check);
    {
        const QSignalBlocker block(fullCheck_);
        // Blocked, because setChecked() would otherwise emit toggled and enter the handler in the
        // middle of a sync.
        fullCheck_->setChecked(form_.fullCheck);
    }
    {
        const QSignalBlocker a(fileSystemPicker_);
        fileSystemPicker_->setCurrentIndex(static_cast<int>(form_.fileSystem));
        const QSignalBlocker b(schemePicker_);
        schemePicker_->setCurrentIndex(static_cast<int>(form_.scheme));
    }
    const QString label = QString::fromStdString(form_.label);
    // Setting even the same text would move the cursor to the end, which would make typing in the
    // middle of a label impossible, as each key press leads here.
    if (labelField_->text() != label) {
        labelField_->setText(label);
    }

    disclosure_->setIcon(Theme::symbolIcon(form_.showAdvanced ? "chevron.down" : "chevron.right",
                                           Theme::secondaryText(), 11));
    clusterField_->setVisible(form_.showAdvanced);
    // The automatic choice is the first row with the value 0. It stays selected unless one of the
    // sizes below equals customCluster.
    rows = {{QString::fromStdString(automaticClusterLabel(form_, drive)),
             QVariant::fromValue<qlonglong>(0)}};
    current = 0;
    for (std::int64_t n : clusterOptions(form_, drive)) {
        rows.push_back(
            {QString::fromStdString(clusterLabel(n)), QVariant::fromValue<qlonglong>(n)});
        if (n == form_.customCluster) {
            current = static_cast<int>(rows.size()) - 1;
        }
    }
    setRows(clusterPicker_, rows, current);
    const std::optional<std::string> summary = clusterSummary(form_, drive);
    clusterSummary_->setVisible(summary.has_value());
    clusterSummary_->setText(QString::fromStdString(summary.value_or("")));

    const bool image = movesImage(form_.action);
    imageField_->setVisible(image);
    verifyImage_->setVisible(form_.action == DiskAction::writeImage);
    {
        const QSignalBlocker block(verifyImage_);
        verifyImage_->setChecked(form_.verifyImage);
    }
    chooseImage_->setText(form_.action == DiskAction::saveImage ? "Save as\u2026" : "Choose\u2026");
    imageName_->setText(form_.imagePath.empty()
                            ? QString("No file chosen")
                            : QString::fromStdString(
                                  std::filesystem::path(form_.imagePath).filename().string()));
    std::string detail;
    if (form_.action == DiskAction::writeImage) {
        for (const std::string& line : form_.imageLines) {
            // The line break goes in front of each line but the first, so the text has no blank
            // line at its end.
            detail += (detail.empty() ? "" : "\n") + line;
        }
    } else if (form_.action == DiskAction::saveImage && !form_.imagePath.empty() && drive) {
        // Needs both a path and a drive: a 16 GB drive and "/tmp/card.img" give "16 GB to read
        // into /tmp/card.img".
        detail = diskSize(drive->identity.bytes) + " to read into " + form_.imagePath;
    }
    imageDetail_->setText(QString::fromStdString(detail));
    imageDetail_->setVisible(!detail.empty());

    // Asked only for the image actions; for the others nothing can be missing in this sense.
    const std::optional<std::string> missing = image ? imageMissing(form_) : std::nullopt;
    std::optional<DiskIssue> issue;
    // The plan is judged only once the image part is complete. Until then the missing step is what
    // the user has to hear about, not an issue that follows from it.
    if (drive != nullptr && !missing) {
        issue = formIssue(*drive, form_.choices());
    }
    // No volume chosen yet on a drive that has some is a step still to take, not a fault.
    const bool choosing = onVolume && drive != nullptr && volume == nullptr &&
                          !eligibleVolumes(drive).empty();
    // Orange is kept for real problems. An unchosen volume is not one, and neither is a file that
    // is missing or still being measured; of the missing cases only those with an imageError set
    // count.
    const bool warn = (issue && !choosing) || (missing && form_.imageError);
    // While another worker runs, ours would only be refused after the administrator prompt.
    const bool elsewhere = manager_.elsewhere().has_value();
    hintSymbol_->setVisible(warn);
    // The action's description is the fallback. It gives way to the first that applies: the volume
    // prompt, the plan's issue, the missing image step, then work going on elsewhere. The prompt
    // comes before the issue so that the user reads what to do next instead of an error.
    std::string hint = actionHint(form_.action);
    if (choosing) {
        hint = volumePrompt(form_.action);
    } else if (issue) {
        hint = std::string(message(*issue));
        // The general message names no figures, so both sizes are added to show by how much the
        // image does not fit.
        if (*issue == DiskIssue::imageTooLarge && form_.image && drive) {
            hint += " The image holds " + diskSize(form_.image->bytes) + "; the drive holds " +
                    diskSize(drive->identity.bytes) + ".";
        }
    } else if (missing) {
        hint = *missing;
    } else if (elsewhere && drive != nullptr) {
        // Shown only with a drive selected; without one the description of the action is more
        // useful, and the button is disabled anyway.
        hint = std::string(message(DiskIssue::busy));
    }
    hint_->setText(QString::fromStdString(hint));
    setTextColor(hint_, warn ? Theme::orange() : Theme::secondaryText());

    primary_->setText(QString::fromStdString(primaryAction(form_.action)));
    // An issue disables the button even when `choosing` keeps it from showing as a warning. The
    // test for a drive is needed on its own, because without one `issue` is never filled in.
    const bool enabled = drive != nullptr && !issue && !missing && !running && !elsewhere;
    primary_->setEnabled(enabled);
    QColor ink(0x17, 0x13, 0x2a);
    // The symbol is drawn in a fixed colour, so it has to be made again here whenever the enabled
    // state or the action changes.
    primary_->setIcon(
        QIcon(Theme::symbol(form_.action == DiskAction::scan ? "play.fill" : "arrow.right",
                            enabled ? ink : Theme::secondaryText(), 14, 2.0)));
    // Does not depend on the selection, so an empty list can be refreshed too; it waits only for a
    // running operation or a refresh already under way.
    refresh_->setEnabled(!running && !manager_.refreshing());
}

}  // namespace tarnwell
