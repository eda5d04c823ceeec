#include "app/ContentView.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <thread>

#include "app/ActivityPanel.h"
#include "app/InspectorPanel.h"
#include "app/OperationsPanel.h"
#include "app/Sidebar.h"
#include "app/StatusPanel.h"
#include "app/Widgets.h"
#include "coordination/DeviceWatch.h"
#include "coordination/DiskManager.h"
#include "coordination/ReportFile.h"
#include "image/Encoder.h"

namespace tarnwell {

namespace {

constexpr char kReportName[] = "Tarnwell support report.txt";

QScrollArea* scroller(QWidget* content)
{
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The area itself is no Tab stop: it would hold the focus without showing it, and the arrow
    // keys would scroll the page. Tab moves through the inputs inside, and the area scrolls each
    // one into view as it takes the focus.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setWidget(content);
    return scroll;
}

// An alert in the window's look: the title in bold above the message.
QMessageBox* makeAlert(QWidget* parent, const QString& title, const QString& message,
                       const char* name)
{
    auto* box = new QMessageBox(parent);
    box->setObjectName(name);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setWindowTitle(title);
    // A message may carry a text from outside (a listed version, a path): never rich text.
    box->setTextFormat(Qt::PlainText);
    box->setText(title);
    box->setInformativeText(message);
    if (auto* label = box->findChild<QLabel*>("qt_msgbox_informativelabel")) {
        label->setTextFormat(Qt::PlainText);
    }
    box->setIconPixmap(Theme::logo(48));
    QFont bold = Theme::font(15, QFont::DemiBold);
    if (auto* label = box->findChild<QLabel*>("qt_msgbox_label")) {
        label->setFont(bold);
    }
    return box;
}

}  // namespace

ContentView::ContentView(DiskManager& manager, QWidget* parent) : QWidget(parent), manager_(manager)
{
    setObjectName("contentView");
    setMinimumSize(860, 600);
    chooseSaveLocation_ = [this](const QString& preset) {
        return QFileDialog::getSaveFileName(this, "Export report", QDir::home().filePath(preset),
                                            "Plain text (*.txt)");
    };
    openUrl_ = [](const QUrl& url) { QDesktopServices::openUrl(url); };

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    sidebar_ = new Sidebar(programVersion());
    row->addWidget(sidebar_);
    row->addWidget(hairline(Qt::Vertical));
    pages_ = new QStackedWidget;
    pages_->setObjectName("pageArea");
    row->addWidget(pages_, 1);

    // Drive tools: operations and inspector on the left (scrolling), activity and status right.
    auto* drivePage = new QWidget;
    drivePage->setObjectName("drivePage");
    auto* columns = new QHBoxLayout(drivePage);
    columns->setContentsMargins(20, 20, 20, 20);
    columns->setSpacing(18);
    auto* left = new QWidget;
    auto* leftStack = new QVBoxLayout(left);
    leftStack->setContentsMargins(0, 0, 0, 2);
    leftStack->setSpacing(16);
    operations_ = new OperationsPanel(form_, manager_);
    inspector_ = new InspectorPanel;
    leftStack->addWidget(operations_);
    leftStack->addWidget(inspector_);
    leftStack->addStretch(1);
    auto* leftScroll = scroller(left);
    leftScroll->setObjectName("leftColumn");
    // The style sheet's paddings count in the sizes measured below only once applied.
    left->ensurePolished();
    // Wide enough for the cards and the scroll bar beside them, so that neither is ever cut.
    leftScroll->setMinimumWidth(std::max(
        360, left->minimumSizeHint().width() + leftScroll->verticalScrollBar()->sizeHint().width()));
    columns->addWidget(leftScroll, 480);

    auto* right = new QWidget;
    right->setObjectName("rightColumn");
    right->setMinimumWidth(290);
    auto* rightStack = new QVBoxLayout(right);
    rightStack->setContentsMargins(0, 0, 0, 0);
    rightStack->setSpacing(16);
    activity_ = new ActivityPanel(manager_);
    status_ = new StatusPanel(manager_);
    rightStack->addWidget(activity_, 1);
    rightStack->addWidget(status_);
    columns->addWidget(right, 410);
    pages_->addWidget(drivePage);

    auto* about = new AboutPage(programVersion(), [this](const QUrl& url) { openUrl_(url); });
    auto* aboutScroll = scroller(about);
    aboutScroll->setObjectName("aboutScroll");
    pages_->addWidget(aboutScroll);

    connect(sidebar_, &Sidebar::driveToolsRequested, this, [this] { setShowAbout(false); });
    connect(sidebar_, &Sidebar::aboutRequested, this, [this] { setShowAbout(true); });
    connect(sidebar_, &Sidebar::updateCheckRequested, this, &ContentView::checkForUpdates);
    connect(operations_, &OperationsPanel::formEdited, this, &ContentView::sync);
    connect(operations_, &OperationsPanel::prepareRequested, this, &ContentView::prepare);
    connect(operations_, &OperationsPanel::chooseImageRequested, this, &ContentView::chooseImage);
    connect(operations_, &OperationsPanel::refreshRequested, this, [this] { refresh(); });
    connect(activity_, &ActivityPanel::exportRequested, this, &ContentView::exportReport);
    connect(activity_, &ActivityPanel::clearRequested, this, [this] { manager_.clear(); });
    status_->setEjectAction([this](const Drive& drive) {
        // Nothing is erased: no review, as for a read scan.
        PlanChoices choices;
        choices.action = DiskAction::eject;
        run(makePlan(drive, choices, ""), drive);
    });

    for (auto signal : {&DiskManager::drivesChanged, &DiskManager::refreshingChanged,
                        &DiskManager::runningChanged, &DiskManager::catalogErrorChanged,
                        &DiskManager::operationChanged, &DiskManager::progressChanged,
                        &DiskManager::etaChanged, &DiskManager::elsewhereChanged,
                        &DiskManager::quietSecondsChanged, &DiskManager::smartReadingsChanged}) {
        connect(&manager_, signal, this, &ContentView::sync);
    }
    // What the other operation did to the drives shows once it has ended.
    connect(&manager_, &DiskManager::elsewhereChanged, this, [this] {
        if (manager_.elsewhereEnded()) {
            refresh();
        }
    });

    // Never smaller than the columns need: a layout squeezed below its minimum lays the right
    // column over the left one.
    ensurePolished();
    const QSize needed = row->minimumSize();
    setMinimumSize(std::max(minimumWidth(), needed.width()),
                   std::max(minimumHeight(), needed.height()));

    // Ctrl+Q quits as in every desktop program, through the same questions as closing the window.
    auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    quit->setObjectName("quitShortcut");
    connect(quit, &QShortcut::activated, this, &QWidget::close);

    cycle_.setInterval(kRefreshInterval);
    connect(&cycle_, &QTimer::timeout, this, &ContentView::tick);
    sync();
}

ContentView::~ContentView() = default;

void ContentView::setShowAbout(bool value)
{
    showAbout_ = value;
    sync();
}

void ContentView::sync()
{
    const Drive* drive = form_.drive(manager_.drives());
    sidebar_->sync(showAbout_, checkingUpdate_);
    pages_->setCurrentIndex(showAbout_ ? 1 : 0);
    operations_->setListed(didLoad_);
    operations_->sync();
    if (drive != nullptr) {
        // Read where that needs no password; the manager asks once per drive.
        manager_.readSmartQuietly(*drive);
    }
    inspector_->show(drive, drive != nullptr ? manager_.lastSmart(drive->identity) : nullptr,
                     drive != nullptr && manager_.readingSmart(drive->identity));
    const OperationLog* shown = shownOperation();
    activity_->sync(shown);
    status_->sync(shown);
}

const OperationLog* ContentView::shownOperation() const
{
    // The run under way is the selected drive's (the form is locked while it runs); otherwise
    // the selected drive's own last operation, and none for another drive.
    if (manager_.running() && manager_.operation()) {
        return &*manager_.operation();
    }
    if (form_.selected) {
        return manager_.lastFor(*form_.selected);
    }
    // An ejected drive leaves the list at once, and the selection with it: its result ("unplug
    // it now") stays in view until another drive is chosen.
    const std::optional<OperationLog>& last = manager_.operation();
    if (last && last->action == DiskAction::eject && last->result) {
        return &*last;
    }
    return nullptr;
}

void ContentView::refresh(std::function<void()> done)
{
    QPointer<ContentView> self(this);
    auto settle = [self, done = std::move(done)] {
        if (!self) {
            return;
        }
        FormState& form = self->form_;
        const std::vector<Drive>& drives = self->manager_.drives();
        if (!self->didLoad_) {
            // A lone drive is chosen for the user, once per window.
            if (drives.size() == 1) {
                form.select(drives.front().identity);
            }
            self->didLoad_ = true;
        }
        // An operation started elsewhere shows as soon as the window has its drives, and one
        // started later shows at the next refresh.
        self->manager_.lookForElsewhere();
        const Drive* drive = form.drive(drives);
        if (form.selected && drive == nullptr) {
            form.select(std::nullopt);
        }
        if (form.volumeID && form.volume(drive) == nullptr) {
            form.chooseVolume(std::nullopt);
        }
        self->sync();
        if (done) {
            done();
        }
        emit self->refreshed();
    };
    if (!manager_.refreshing() && !manager_.running()) {
        manager_.reload(std::move(settle));
    } else {
        settle();
    }
}

void ContentView::prepare()
{
    const Drive* drive = form_.drive(manager_.drives());
    if (drive == nullptr || formIssue(*drive, form_.choices()) || manager_.running()) {
        return;
    }
    // Another worker holds the lock: nothing may ask for authorization until it has ended. An
    // image action without its file has nothing to run yet.
    if (manager_.elsewhere() || (movesImage(form_.action) && imageMissing(form_))) {
        return;
    }
    const DiskPlan plan = makePlan(*drive, form_.choices(), "");
    if (form_.action == DiskAction::scan || form_.action == DiskAction::saveImage) {
        run(plan, *drive);
        return;
    }
    openReview(Review{QUuid::createUuid(), plan, *drive});
}

void ContentView::setImageChooser(std::function<QString(DiskAction, const QString&)> chooser)
{
    imageChooser_ = std::move(chooser);
}

void ContentView::chooseImage()
{
    const bool saving = form_.action == DiskAction::saveImage;
    const Drive* drive = form_.drive(manager_.drives());
    const QString preset =
        saving ? QDir::home().filePath(QString::fromStdString(
                     (drive ? drive->identity.bsd : std::string("drive")) + ".img"))
               : QDir::homePath();
    QString path;
    if (imageChooser_) {
        path = imageChooser_(form_.action, preset);
    } else if (saving) {
        path = QFileDialog::getSaveFileName(
            this, "Save the drive as an image", preset,
            "Raw image, sparse (*.img);;zstd (*.img.zst);;xz (*.img.xz);;gzip (*.img.gz)");
    } else {
        path = QFileDialog::getOpenFileName(
            this, "Choose the image to write", preset,
            "Disk images (*.img *.iso *.bin *.raw *.xz *.gz *.zst *.bz2);;All files (*)");
    }
    if (!path.isEmpty()) {
        useImage(path);
    }
}

void ContentView::useImage(const QString& path)
{
    form_.imagePath = path.toStdString();
    form_.imageError.reset();
    form_.imageLines.clear();
    form_.image.reset();
    imageInfo_.reset();
    if (form_.action == DiskAction::saveImage) {
        sync();
        return;
    }
    // Measuring a compressed image means decompressing it once: off the main thread.
    form_.measuringImage = true;
    const std::uint64_t generation = ++measuring_;
    sync();
    QPointer<ContentView> self(this);
    std::thread([self, generation, file = form_.imagePath] {
        std::shared_ptr<const image::ImageInfo> info;
        std::string error;
        try {
            info = std::make_shared<const image::ImageInfo>(image::inspectImage(file));
        } catch (const std::exception& failure) {
            error = failure.what();
        }
        QMetaObject::invokeMethod(qApp, [self, generation, info, error] {
            if (!self || generation != self->measuring_) {
                return;
            }
            FormState& form = self->form_;
            form.measuringImage = false;
            if (!info) {
                form.imageError = error;
            } else {
                self->imageInfo_ = info;
                form.image = info->spec(form.verifyImage);
                std::string first = info->name + " \u00B7 " + diskSize(info->bytes);
                if (info->compression != image::Compression::none) {
                    first += " \u00B7 " + std::string(image::compressionName(info->compression)) +
                             ", " + diskSize(info->fileBytes) + " file";
                }
                form.imageLines = {first};
                form.imageLines.insert(form.imageLines.end(), info->contents.begin(),
                                       info->contents.end());
                if (info->blockMap) {
                    form.imageLines.push_back("Block map " + info->blockMapName + ": " +
                                              diskSize(info->blockMap->mappedBytes) + " to write");
                }
                if (info->sha256From) {
                    form.imageLines.push_back("SHA-256 from " + *info->sha256From);
                }
            }
            self->sync();
        });
    }).detach();
}

void ContentView::openReview(Review review)
{
    review_ = review;
    auto* sheet = new ReviewSheet(review.plan, review.drive, this,
                                  review.plan.action == DiskAction::writeImage
                                      ? form_.imageLines
                                      : std::vector<std::string>{});
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet_ = sheet;
    connect(sheet, &QDialog::finished, this, [this] {
        review_.reset();
        sync();
    });
    connect(sheet, &ReviewSheet::confirmed, this, [this, sheet, review](const QString& typed) {
        // One run per review, however often the button is pressed before the sheet is gone.
        if (!review_ || review_->id != review.id) {
            return;
        }
        review_.reset();
        sheet->accept();
        DiskPlan plan = review.plan;
        plan.confirmation = typed.toStdString();
        run(plan, review.drive);
    });
    sheet->open();
}

void ContentView::run(const DiskPlan& plan, const Drive& drive)
{
    // The image's file is opened here, as this user; the worker gets only its pipe.
    std::shared_ptr<image::Transfer> transfer;
    try {
        if (plan.action == DiskAction::writeImage && imageInfo_) {
            transfer = std::make_shared<image::WriteFeed>(*imageInfo_);
        } else if (plan.action == DiskAction::saveImage) {
            // The save dialog asked before replacing a file of that name.
            transfer = std::make_shared<image::SaveSink>(
                form_.imagePath, image::compressionForName(form_.imagePath), drive.identity.bytes,
                true);
        }
    } catch (const std::exception& error) {
        form_.imageError = error.what();
        sync();
        return;
    }
    QPointer<ContentView> self(this);
    manager_.run(
        plan, drive,
        [self] {
            if (self) {
                self->refresh();
            }
        },
        transfer);
}

void ContentView::checkForUpdates()
{
    if (checkingUpdate_) {
        return;
    }
    if (ServiceEndpoints::bases().empty()) {
        update_ = noUpdateServiceNotice();
        showUpdateAlert(*update_);
        return;
    }
    checkingUpdate_ = true;
    sync();
    QPointer<ContentView> self(this);
    UpdateRelease::check([self](std::optional<UpdateRelease> release) {
        if (!self) {
            return;
        }
        const std::optional<QUrl> address =
            release ? release->downloadURL() : std::optional<QUrl>();
        self->update_ = updateNotice(programVersion(), release, address);
        self->showUpdateAlert(*self->update_);
        self->checkingUpdate_ = false;
        self->sync();
    });
}

void ContentView::showUpdateAlert(const UpdateNotice& notice)
{
    QMessageBox* box = makeAlert(this, "Software Update", notice.message, "updateAlert");
    QPushButton* download = nullptr;
    if (notice.url) {
        download = box->addButton("Download Update", QMessageBox::AcceptRole);
        download->setObjectName("downloadUpdate");
    }
    QPushButton* ok = box->addButton("OK", QMessageBox::RejectRole);
    box->setEscapeButton(ok);
    box->setDefaultButton(ok);
    const std::optional<QUrl> url = notice.url;
    connect(box, &QMessageBox::buttonClicked, this, [this, download, url](QAbstractButton* button) {
        if (button == download && url) {
            openUrl_(*url);
        }
    });
    connect(box, &QDialog::finished, this, [this] { update_.reset(); });
    alert_ = box;
    box->open();
}

void ContentView::exportReport()
{
    const OperationLog* shown = shownOperation();
    if (shown == nullptr || manager_.running()) {
        return;
    }
    const std::string text = shown->report();
    const QString path = chooseSaveLocation_(kReportName);
    if (path.isEmpty()) {
        return;
    }
    if (const auto error = writeReportFile(QFile::encodeName(path).toStdString(), text)) {
        exportError_ = true;
        activity_->showSaved({});
        showExportError(QString::fromStdString(*error));
        return;
    }
    activity_->showSaved(QDir::toNativeSeparators(path));
}

void ContentView::showExportError(const QString& why)
{
    QMessageBox* box = makeAlert(this, QString::fromUtf8("Couldn\u2019t export the report"),
                                 "Choose a writable location and try again.", "exportAlert");
    // What the writer found (a missing folder, a link, a device node) is there for whoever
    // wants to know; shown as plain text, like everything in the details area.
    box->setDetailedText(why + ".");
    QPushButton* ok = box->addButton("OK", QMessageBox::RejectRole);
    box->setEscapeButton(ok);
    box->setDefaultButton(ok);
    connect(box, &QDialog::finished, this, [this] { exportError_ = false; });
    alert_ = box;
    box->open();
}

void ContentView::tick()
{
    // The drive under review must not change under the user's eyes.
    if (!review_) {
        refresh();
    }
}

void ContentView::setRefreshInterval(std::chrono::milliseconds interval)
{
    cycle_.setInterval(interval);
}

void ContentView::followDevices(DeviceWatch& watch)
{
    connect(&watch, &DeviceWatch::changed, this, &ContentView::devicesChanged);
    connect(this, &ContentView::refreshed, this, [this] {
        if (devicesPending_ && !manager_.refreshing()) {
            devicesPending_ = false;
            devicesChanged();
        }
    });
}

void ContentView::devicesChanged()
{
    if (manager_.refreshing()) {
        // The listing under way may have read the devices before they changed: list again when
        // it has settled.
        devicesPending_ = true;
        return;
    }
    tick();
}

void ContentView::setSaveLocationChooser(std::function<QString(const QString&)> chooser)
{
    chooseSaveLocation_ = std::move(chooser);
}

void ContentView::setUrlOpener(std::function<void(const QUrl&)> opener)
{
    openUrl_ = std::move(opener);
}

void ContentView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (appeared_) {
        return;
    }
    appeared_ = true;
    manager_.lookForElsewhere();
    QPointer<ContentView> self(this);
    auto startCycle = [self] {
        if (self) {
            self->cycle_.start();
        }
    };
    if (!didLoad_) {
        refresh(startCycle);
    } else {
        startCycle();
    }
}

void ContentView::closeEvent(QCloseEvent* event)
{
    if (!manager_.running()) {
        event->accept();
        return;
    }
    if (manager_.stoppable()) {
        // A scan only reads, and a full check's volume is sized before its check: quitting stops
        // either rather than leaving it going on unseen. It is still asked, as for a write: a
        // scan of hours is not thrown away by a stray click or key.
        const bool scan = manager_.scanRunning();
        QMessageBox ask(this);
        ask.setObjectName("quitAlert");
        ask.setWindowTitle("Quit Tarnwell?");
        ask.setText(scan ? QString("A read scan is running.")
                         : QString("A full capacity check is running."));
        ask.setInformativeText(
            scan ? "Quitting stops the scan, and what it has found so far is not kept. Quit anyway?"
                 : "Quitting stops the check; the drive still gets the volume the quick probe "
                   "sized. Quit anyway?");
        ask.setIconPixmap(Theme::logo(48));
        QPushButton* quit =
            ask.addButton(scan ? "Stop Scan and Quit" : "Stop Check and Quit",
                          QMessageBox::DestructiveRole);
        QPushButton* stay = ask.addButton("Keep Open", QMessageBox::RejectRole);
        ask.setDefaultButton(stay);
        ask.setEscapeButton(stay);
        ask.exec();
        if (ask.clickedButton() == quit && manager_.running()) {
            manager_.stop();
        }
        if (ask.clickedButton() == quit) {
            event->accept();
        } else {
            event->ignore();
        }
        return;
    }
    QMessageBox ask(this);
    ask.setObjectName("quitAlert");
    ask.setWindowTitle("Quit Tarnwell?");
    ask.setText(QString::fromUtf8("An operation is running\u2026"));
    ask.setInformativeText(
        "It keeps running in its own process until it has finished, but this window will not "
        "show how it ends. Quit anyway?");
    ask.setIconPixmap(Theme::logo(48));
    QPushButton* quit = ask.addButton("Quit", QMessageBox::DestructiveRole);
    QPushButton* stay = ask.addButton("Keep Open", QMessageBox::RejectRole);
    ask.setDefaultButton(stay);
    ask.setEscapeButton(stay);
    ask.exec();
    if (ask.clickedButton() == quit) {
        event->accept();
    } else {
        event->ignore();
    }
}

}  // namespace tarnwell
