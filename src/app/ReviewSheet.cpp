/*
 * Builds the sheet that stands between a prepared plan and its run. The constructor lays out the
 * question, the drive, the settings or image lines, the affected volumes and, for an action that
 * erases the whole disk, a field for the confirmation text. An edit of that field runs
 * typedChanged, which decides whether the destructive button can be pressed. Pressing it emits the
 * typed text and nothing more, so starting the work and closing the sheet are left to the
 * receiver.
 */
#include "app/ReviewSheet.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

#include "app/Widgets.h"
#include "model/Presentation.h"
#include "model/Text.h"

namespace tarnwell {

namespace {

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

// The members point at string literals, so a copy stays valid for as long as the program runs.
struct Wording {
    const char* title;
    const char* explanation;
    const char* button;
};

// Actions without a text of their own break out of the switch and get the volume wording after it.
// There is no default label, so a compiler can warn when a new DiskAction has no case; until it
// gets one, it would be announced as a volume erase.
Wording wording(DiskAction action)
{
    switch (action) {
        case DiskAction::reset:
            return {"Erase the entire disk?", "All partitions and their data will be erased.",
                    "Erase disk"};
        case DiskAction::repair:
            return {"Repair this volume?", "Repair can change or remove damaged files.",
                    "Repair volume"};
        case DiskAction::check:
            return {"Erase the disk to check its capacity?",
                    "All partitions and their data will be erased, also if the check is stopped. "
                    "The drive then gets a fresh partition map with one volume.",
                    "Erase and check"};
        case DiskAction::writeImage:
            return {"Write the image over the entire disk?",
                    "All partitions and their data will be replaced by the image. A write that is "
                    "stopped leaves the drive partly written.",
                    "Erase and write"};
        case DiskAction::format:
        case DiskAction::scan:  // a scan, a save, a SMART reading and an eject never reach the sheet
        case DiskAction::saveImage:
        case DiskAction::smart:
        case DiskAction::eject:
            break;
    }
    return {"Erase this volume?",
            "All files on this volume will be erased. The partition layout will be kept.",
            "Erase volume"};
}

}  // namespace

// The plan and the drive are copied into members because typedChanged needs them after the
// constructor has returned, while the image lines are read here alone.
ReviewSheet::ReviewSheet(const DiskPlan& plan, const Drive& drive, QWidget* parent,
                         const std::vector<std::string>& imageLines)
    : QDialog(parent), plan_(plan), drive_(drive)
{
    setObjectName("reviewSheet");
    setWindowTitle("Review");
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_StyledBackground);
    setFixedWidth(480);
    const Wording words = wording(plan.action);
    // Decides both which volumes are listed and whether a confirmation is asked for. typedChanged
    // asks erasesDisk again with the same action, so the field and the button's rule agree.
    const bool wholeDisk = erasesDisk(plan.action);
    const QColor dim = Theme::secondaryText();

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(25, 25, 25, 25);
    stack->setSpacing(16);
    // Keeps the dialog at the layout's size hint, so the sheet grows when the mismatch line
    // appears and shrinks when it is hidden again.
    stack->setSizeConstraint(QLayout::SetFixedSize);

    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(9);
    titleRow->addWidget(symbolLabel("exclamationmark.triangle.fill", Theme::orange(), 20), 0,
                        Qt::AlignVCenter);
    auto* title = new QLabel(words.title);
    title->setTextFormat(Qt::PlainText);
    title->setObjectName("reviewTitle");
    QFont titleFont = Theme::font(Theme::TextStyle::title2);
    titleFont.setWeight(QFont::Bold);
    title->setFont(titleFont);
    setTextColor(title, Theme::orange());
    titleRow->addWidget(title, 1);
    stack->addLayout(titleRow);

    auto* driveBox = new QVBoxLayout;
    driveBox->setSpacing(5);
    auto* name = new ElidedLabel;
    name->setFont(Theme::font(Theme::TextStyle::headline));
    name->setFullText(qs(isolatedText(drive.model) + " · " + drive.identity.bsd));
    // The sheet's width less the 25 pixel margin on either side, which leaves 430. Change it
    // together with the margins and the width above.
    name->setFixedWidth(480 - 50);
    driveBox->addWidget(name);
    driveBox->addWidget(textLabel(qs(diskSize(drive.identity.bytes) + " · " + drive.connection),
                                  Theme::TextStyle::body, dim));
    stack->addLayout(driveBox);

    auto* explanation = textLabel(words.explanation, Theme::TextStyle::body, Theme::primaryText());
    explanation->setObjectName("reviewExplanation");
    stack->addWidget(explanation);

    // An image write shows the image's lines in place of the settings, and a repair shows neither.
    if (plan.action == DiskAction::writeImage) {
        // Plain text: the names come from the file and its partitions.
        std::string text;
        for (const std::string& line : imageLines) {
            // The line break goes in front of a line once there is text before it, so "a" and "b"
            // become "a", a break and "b", with none left over at the end.
            text += (text.empty() ? "" : "\n") + line;
        }
        auto* image = textLabel(qs(text), Theme::TextStyle::callout, dim);
        image->setObjectName("reviewImage");
        image->setWordWrap(true);
        image->setFixedWidth(480 - 50);
        stack->addWidget(image);
    } else if (plan.action != DiskAction::repair) {
        auto* settings = textLabel(qs(settingsLine(plan)), Theme::TextStyle::callout, dim);
        settings->setObjectName("reviewSettings");
        stack->addWidget(settings);
    }

    // Holds pointers into the caller's drive, not into the copy in drive_. They are used up within
    // this constructor and must not be kept beyond it.
    std::vector<const Volume*> affected;
    for (const Volume& volume : drive.volumes) {
        // A whole-disk action takes in all the volumes. Otherwise only a volume whose id equals
        // the plan's is listed, and a plan without a volume lists none; the test for plan.volume
        // has to come before it is read.
        if (wholeDisk || (plan.volume && volume.id == plan.volume->bsd)) {
            affected.push_back(&volume);
        }
    }
    auto* affectedBox = new QVBoxLayout;
    affectedBox->setSpacing(7);
    affectedBox->addWidget(
        textLabel("Affected volumes", Theme::TextStyle::headline, Theme::primaryText()));
    if (affected.empty()) {
        affectedBox->addWidget(textLabel("This disk has no volumes.", Theme::TextStyle::body, dim));
    }
    auto* scroll = new QScrollArea;
    scroll->setObjectName("affectedVolumes");
    scroll->setFocusPolicy(Qt::NoFocus);  // a Tab stop that shows nothing
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Allows 24 pixels for a volume up to a limit of 120: three volumes give 72, five give 120,
    // and from the sixth on the list scrolls. The size is cast to int before the multiplication so
    // that both values compared are signed.
    scroll->setFixedHeight(std::min<int>(24 * static_cast<int>(affected.size()), 120));
    auto* list = new QWidget;
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(8);
    for (const Volume* volume : affected) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        row->addWidget(symbolLabel("externaldrive", dim, 15), 0, Qt::AlignVCenter);
        auto* text = new ElidedLabel;
        text->setObjectName("affectedVolume");
        text->setFont(Theme::font(Theme::TextStyle::callout));
        text->setFullText(qs(isolatedText(volume->name) + " · " + volume->id + " · " + diskSize(volume->bytes)));
        row->addWidget(text, 1);
        rows->addLayout(row);
    }
    // Takes up spare height, so that the rows stay together at the top.
    rows->addStretch(1);
    scroll->setWidget(list);
    scroll->setVisible(!affected.empty());
    affectedBox->addWidget(scroll);
    stack->addLayout(affectedBox);

    // For other actions typed_ and mismatch_ stay null, which is why the code from here on tests
    // them before use.
    if (wholeDisk) {
        auto* prompt = textLabel(qs("Type " + drive.confirmation() + " to confirm."),
                                 Theme::TextStyle::body, Theme::primaryText());
        prompt->setObjectName("confirmationPrompt");
        prompt->setTextInteractionFlags(Qt::TextSelectableByMouse);
        stack->addWidget(prompt);
        typed_ = new QLineEdit;
        typed_->setObjectName("confirmationField");
        typed_->setPlaceholderText("Erase confirmation");
        typed_->setFont(Theme::monoFont(Theme::TextStyle::body));
        typed_->setAccessibleName("Erase confirmation");
        // The slot uses confirm_, which is created further down, so the field's text must not be
        // set before that button exists.
        connect(typed_, &QLineEdit::textChanged, this, &ReviewSheet::typedChanged);
        stack->addWidget(typed_);
        // Said only once the text is long enough to be meant as the whole confirmation, so that
        // typing it does not flash a warning at every key.
        mismatch_ = textLabel({}, Theme::TextStyle::caption, Theme::orange());
        mismatch_->setObjectName("confirmationMismatch");
        mismatch_->setTextFormat(Qt::PlainText);
        mismatch_->setVisible(false);
        stack->addWidget(mismatch_);
    }

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    buttons->addStretch(1);
    auto* cancel = new QPushButton("Cancel");
    cancel->setObjectName("reviewCancel");
    confirm_ = new QPushButton(words.button);
    confirm_->setObjectName("reviewConfirm");
    confirm_->setProperty("destructive", true);
    for (QPushButton* button : {cancel, confirm_}) {
        // Neither button answers Return: the erase is confirmed only by pressing the button itself.
        button->setAutoDefault(false);
        button->setDefault(false);
        button->setCursor(Qt::PointingHandCursor);
        button->setMinimumWidth(96);
        buttons->addWidget(button);
    }
    stack->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Without a field the signal carries an empty string. With one, the button can be pressed only
    // while the text matches, as typedChanged sees to.
    connect(confirm_, &QPushButton::clicked, this,
            [this] { emit confirmed(typed_ != nullptr ? typed_->text() : QString()); });
    // Sets the button's first state, since textChanged has not fired yet. It has to come after
    // confirm_ is created.
    typedChanged();
    // Where there is no field the focus starts on Cancel, so a Space pressed at once dismisses the
    // sheet instead of confirming it.
    if (typed_ != nullptr) {
        typed_->setFocus();
    } else {
        cancel->setFocus();
    }
}

// Runs once at the end of the constructor and then at each change of the field. It also has to
// work for sheets without a field.
void ReviewSheet::typedChanged()
{
    const bool wholeDisk = erasesDisk(plan_.action);
    const QString expected = qs(drive_.confirmation());
    // The comparison is exact, so case and spaces count. Without a field this is false, and the
    // button is then enabled by the action not erasing the whole disk.
    const bool matches = typed_ != nullptr && typed_->text() == expected;
    confirm_->setEnabled(!wholeDisk || matches);
    if (mismatch_ != nullptr) {
        const std::optional<std::string> why =
            confirmationMismatch(typed_->text().toStdString(), drive_.confirmation());
        mismatch_->setText(qs(why.value_or("")));
        // Needs both a reason and enough text. If ten characters are expected, nine wrong ones
        // show nothing yet, and the line appears with the tenth; deleting one hides it again.
        mismatch_->setVisible(why && typed_->text().size() >= expected.size());
    }
}

// The line edit passes Return on to the dialog, where QDialog would look for a default button to
// click. Accepting the event here ends it. Other keys go on to QDialog, so Escape still rejects
// the sheet.
void ReviewSheet::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

}  // namespace tarnwell
