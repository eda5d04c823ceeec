/*
 * Turns the manager's state and an operation's log into one status box. The free functions choose
 * the words, and sync applies them to widgets that the constructor builds once. It runs when the
 * owner calls it and again on stage events from the manager, which first refresh the live text it
 * shows. An operation running elsewhere takes precedence over the notice that it has ended, and
 * both come before the operation passed in.
 */
#include "app/StatusPanel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/SurfaceMapView.h"
#include "app/Widgets.h"
#include "coordination/DiskManager.h"
#include "model/Presentation.h"
#include "model/ScanFindings.h"
#include "model/Text.h"

namespace tarnwell {

// Null counts as no problem, so callers need not test for an operation first.
bool problem(const OperationLog* operation)
{
    return operation && (operation->issue || operation->needsAttention());
}

// The order of the tests sets the precedence: a run under way, an issue, a stop, findings, then a
// plain result. A stopped run that also needs attention is therefore titled as stopped, although
// sync gives it the warning symbol.
std::string statusTitle(const OperationLog* operation, bool running)
{
    if (running) {
        if (!operation || operation->stages.empty()) {
            return "Preparing";
        }
        // The last entry is taken as the current stage.
        return std::string(rawValue(operation->stages.back().stage));
    }
    if (operation && operation->issue) {
        return "Operation stopped";
    }
    const bool check = operation && operation->action == DiskAction::check;
    if (operation && operation->result && operation->result->stoppedAt) {
        return check ? "Check stopped"
               : operation->action == DiskAction::saveImage ? "Saving stopped"
                                                            : "Scan stopped";
    }
    // An issue has already returned above, so here this is true only through needsAttention().
    if (problem(operation)) {
        return check ? "Smaller than it claims" : "Read errors found";
    }
    // "Completed" needs a result. No operation at all, or one with neither result nor issue, reads
    // "Ready".
    return operation && operation->result ? "Completed" : "Ready";
}

// An issue comes first, then the first result line, and only then the hint for a run under way. A
// running operation that already has a result line therefore shows that line and not the hint.
std::string statusDetail(const OperationLog* operation, bool running)
{
    if (operation && operation->issue) {
        return std::string(message(*operation->issue));
    }
    if (operation) {
        const std::vector<std::string> lines = operation->resultLines();
        if (!lines.empty()) {
            return lines.front();
        }
    }
    if (running) {
        return "Keep the drive connected.";
    }
    return "Choose a drive and an operation, then start it from the operation panel.";
}

StatusPanel::StatusPanel(DiskManager& manager, QWidget* parent)
    : QWidget(parent), manager_(manager)
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* box = new QFrame;
    box->setObjectName("statusBox");
    box->setAttribute(Qt::WA_StyledBackground);
    outer->addWidget(box);
    auto* stack = new QVBoxLayout(box);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(12);

    auto* row = new QHBoxLayout;
    row->setSpacing(11);
    symbol_ = symbolLabel("checkmark.circle.fill", Theme::mint(), 23);
    symbol_->setObjectName("statusSymbol");
    row->addWidget(symbol_, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(5);
    title_ = new QLabel;
    title_->setObjectName("statusTitle");
    title_->setFont(Theme::font(14, QFont::DemiBold));
    title_->setWordWrap(true);
    texts->addWidget(title_);
    detail_ = textLabel({}, Theme::TextStyle::caption, Theme::secondaryText());
    detail_->setObjectName("statusDetail");
    texts->addWidget(detail_);
    row->addLayout(texts, 1);
    stack->addLayout(row);

    progressArea_ = new QWidget;
    auto* progress = new QVBoxLayout(progressArea_);
    progress->setContentsMargins(0, 0, 0, 0);
    progress->setSpacing(6);
    bar_ = new QProgressBar;
    bar_->setObjectName("statusProgress");
    bar_->setTextVisible(false);
    progress->addWidget(bar_);
    // A widget of its own, so that sync can hide the labels and leave the bar visible while no
    // progress is known.
    progressRow_ = new QWidget;
    auto* labels = new QHBoxLayout(progressRow_);
    labels->setContentsMargins(0, 0, 0, 0);
    percent_ = textLabel({}, Theme::TextStyle::caption, Theme::secondaryText(), false);
    percent_->setObjectName("statusPercent");
    timeLeft_ = textLabel({}, Theme::TextStyle::caption, Theme::secondaryText(), false);
    timeLeft_->setObjectName("statusTimeLeft");
    live_ = textLabel({}, Theme::TextStyle::caption, Theme::secondaryText(), false);
    live_->setObjectName("statusLive");
    labels->addWidget(percent_);
    labels->addWidget(live_);
    labels->addStretch(1);
    labels->addWidget(timeLeft_);
    progress->addWidget(progressRow_);
    stack->addWidget(progressArea_);
    // The speed of a scan or a capacity check, and a scan's unreadable areas, travel only on
    // their events; every stage event replaces them, so another stage shows none.
    connect(&manager_, &DiskManager::eventAccepted, this, [this](const OperationEvent& event) {
        // Events without a stage neither change the live text nor redraw. For the others the text
        // has to be stored before sync, which reads it.
        if (event.stage) {
            liveText_ = liveScanText(event);
            // Events come only from the run under way, which is the operation shown meanwhile.
            sync(manager_.operation() ? &*manager_.operation() : nullptr);
        }
    });

    // Only a read scan and a full capacity check's check can be stopped; a write always runs to
    // its end.
    stop_ = new QPushButton("Stop scan");
    stop_->setObjectName("stopScan");
    stop_->setCursor(Qt::PointingHandCursor);
    stop_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(stop_, &QPushButton::clicked, this, [this] { manager_.stop(); });
    stack->addWidget(stop_, 0, Qt::AlignLeft);
    // After an operation the drive can be taken away safely: every volume unmounted and the
    // drive powered off, as the desktop's own eject does.
    ejectButton_ = new QPushButton("Eject");
    ejectButton_->setObjectName("ejectDrive");
    ejectButton_->setCursor(Qt::PointingHandCursor);
    ejectButton_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    ejectButton_->setToolTip("Unmount every volume of the drive and power it off, so that it can "
                             "be unplugged");
    // Looks the drive up again at the click, because the manager's state may have changed since
    // the button was last shown. Nothing happens if the drive no longer qualifies or no eject
    // handler is set.
    connect(ejectButton_, &QPushButton::clicked, this, [this] {
        if (const Drive* drive = ejectable(); drive != nullptr && eject_) {
            eject_(*drive);
        }
    });
    stack->addWidget(ejectButton_, 0, Qt::AlignLeft);
    surface_ = new SurfaceMapView;
    stack->addWidget(surface_);
    // Gives the widgets their first state. It has to stay last, since sync touches the widgets
    // created above.
    sync(nullptr);
}

// Finds the drive of the last run if it may be offered for ejecting, or returns null. The pointer
// refers to an entry of the manager's drive list, so use it at once and do not store it.
const Drive* StatusPanel::ejectable() const
{
    const auto& operation = manager_.operation();
    const auto& disk = manager_.runDisk();
    // The run must have ended with a result or an issue, its disk must be known, and it must not
    // have been an eject itself.
    if (manager_.running() || !operation || !disk || operation->action == DiskAction::eject ||
        (!operation->result && !operation->issue)) {
        return nullptr;
    }
    // Only once the worker has reached the drive: after a refused prompt or plan nothing was
    // done to it.
    if (std::none_of(operation->stages.begin(), operation->stages.end(),
                     [](const OperationLog::Entry& entry) {
                         // One stage other than authorization is enough to go on. A log holding
                         // just authorization stops here, and so does an empty one, for which
                         // none_of is true as well.
                         return entry.stage != DiskStage::authorization;
                     })) {
        return nullptr;
    }
    for (const Drive& drive : manager_.drives()) {
        // Compares the whole identity and not just the device name. A protected drive gives null,
        // as does one that is no longer listed.
        if (drive.identity == *disk) {
            return drive.isProtected ? nullptr : &drive;
        }
    }
    return nullptr;
}

// Can be called at any time and as often as needed. The first two branches return early, so each
// has to hide the parts it does not use; otherwise they would stay as the previous call left them.
void StatusPanel::sync(const OperationLog* shown)
{
    const OperationLog* operation = shown;
    const bool running = manager_.running();
    // Only beside the last run's own result: another drive's status never offers its eject.
    const bool lastRunShown = shown != nullptr && manager_.operation() &&
                              shown == &*manager_.operation();
    // Set ahead of the early returns so that it holds in all the branches. The test above compares
    // addresses, not contents: a copy of the manager's log would not count as the last run.
    ejectButton_->setVisible(lastRunShown && ejectable() != nullptr && !manager_.elsewhere());
    if (const std::optional<status::Record>& other = manager_.elsewhere()) {
        // Ours was refused because this one runs: it is followed here until it ends.
        setSymbol(symbol_, "circle.dotted", Theme::accent(), 23);
        title_->setText("Another disk operation is running");
        // The drive's model beside its name, when it is one of the listed drives.
        std::string line = status::describe(*other);
        for (const Drive& drive : manager_.drives()) {
            const std::string& bsd = drive.identity.bsd;
            // Matches the disk itself or one of its partitions. For a drive named disk4, both
            // disk4 and disk4s1 match, but disk40 does not, because an "s" has to follow the name.
            if (other->device == bsd || other->device.starts_with(bsd + "s")) {
                // Puts the model right behind the device name, which relies on the described line
                // beginning with that name.
                line.insert(other->device.size(), " (" + isolatedText(drive.model) + ")");
                break;
            }
        }
        detail_->setText(QString::fromStdString(line));
        progressArea_->setVisible(other->progress.has_value());
        progressRow_->setVisible(false);
        stop_->setVisible(false);
        surface_->setVisible(false);
        // The bar counts in thousandths, so a progress of 0.25 sets it to 250. Without a progress
        // the value is 0, but the area is hidden then.
        bar_->setRange(0, 1000);
        bar_->setValue(static_cast<int>(std::lround(other->progress.value_or(0) * 1000)));
        return;
    }
    if (manager_.elsewhereEnded()) {
        setSymbol(symbol_, "checkmark.circle.fill", Theme::mint(), 23);
        title_->setText("Ready");
        detail_->setText("The other disk operation has ended. You can start yours now.");
        progressArea_->setVisible(false);
        stop_->setVisible(false);
        surface_->setVisible(false);
        return;
    }
    // Tested before the running state, so a problem found during a run changes the symbol at once,
    // while the title still names the stage.
    if (problem(operation)) {
        setSymbol(symbol_, "exclamationmark.circle.fill", Theme::orange(), 23);
    } else if (!running && operation && operation->result && operation->result->stoppedAt) {
        // Not a checkmark: the rest of the drive was never read (or written and read back).
        setSymbol(symbol_, "exclamationmark.circle", Theme::secondaryText(), 23);
    } else if (running) {
        setSymbol(symbol_, "circle.dotted", Theme::accent(), 23);
    } else {
        setSymbol(symbol_, "checkmark.circle.fill", Theme::mint(), 23);
    }
    title_->setText(QString::fromStdString(statusTitle(operation, running)));
    stop_->setVisible(manager_.stoppable());
    // The map is handed over only when it has regions; without any the view is hidden and keeps
    // its earlier map.
    const bool mapped = operation && operation->surface && !operation->surface->regions.empty();
    surface_->setVisible(mapped);
    if (mapped) {
        surface_->setMap(*operation->surface);
    }
    // After a stop request the button stays visible for as long as the manager reports the run as
    // stoppable, but it is disabled and relabelled, so it cannot be pressed twice.
    stop_->setEnabled(!manager_.stopRequested());
    const DiskAction kind = operation ? operation->action : DiskAction::scan;
    stop_->setText(manager_.stopRequested()            ? QString::fromUtf8("Stopping\u2026")
                   : manager_.scanRunning()            ? QString("Stop scan")
                   : kind == DiskAction::writeImage    ? QString("Stop write")
                   : kind == DiskAction::saveImage     ? QString("Stop saving")
                                                       : QString("Stop check"));
    // Asked for only during a run. When there is a value, the note built from it replaces the
    // usual detail, even an issue or a result line.
    const std::optional<double> quiet = running ? manager_.quietSeconds() : std::nullopt;
    detail_->setText(QString::fromStdString(quiet ? stillRunningText(*quiet)
                                                  : statusDetail(operation, running)));

    progressArea_->setVisible(running);
    const std::optional<double> progress = manager_.progress();
    // With no known progress, a range of 0 to 0 makes Qt draw a busy bar, and the labels are
    // hidden because they would have nothing to show. An idle panel can also return here, with the
    // whole area already hidden.
    if (!progress) {
        bar_->setRange(0, 0);
        progressRow_->setVisible(false);
        return;
    }
    bar_->setRange(0, 1000);
    // The clamp keeps the value within the bar's range: 0.4567 becomes 457, and 1.02 becomes 1000.
    bar_->setValue(static_cast<int>(std::lround(std::clamp(*progress, 0.0, 1.0) * 1000)));
    progressRow_->setVisible(true);
    percent_->setText(QString::fromStdString(percentText(*progress)));
    live_->setVisible(!liveText_.empty());
    // The dot separates the text from the percentage before it, so it is left out when there is no
    // text.
    live_->setText(QString::fromStdString(liveText_.empty() ? "" : "\u00B7 " + liveText_));
    // There may be no estimate, or timeLeftText may return nothing for the one there is; either
    // way the label is hidden.
    const std::optional<std::string> left =
        manager_.eta() ? timeLeftText(*manager_.eta()) : std::nullopt;
    timeLeft_->setVisible(left.has_value());
    timeLeft_->setText(QString::fromStdString(left.value_or("")));
}

}  // namespace tarnwell
