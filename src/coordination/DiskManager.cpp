#include "coordination/DiskManager.h"

#include <QCoreApplication>
#include <QEvent>

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "catalog/DiskCatalog.h"
#include "image/Transfer.h"
#include "platform/Platform.h"
#include "process/PrivilegedRunner.h"

namespace tarnwell {

struct DiskManager::Liveness {
    std::mutex mutex;
    DiskManager* manager = nullptr;
};

// One call posted to the main thread. As an event it belongs to the receiver's queue from the
// moment it is posted and is deleted there once it ran, so what it carries (a drive list, an
// event of the worker) is never touched by the posting thread again. A queued functor call, by
// contrast, shares its functor with the posting thread, which may drop the last reference and
// destroy the captures after the main thread has used them.
class DiskManager::PostedCall : public QEvent {
public:
    explicit PostedCall(std::function<void(DiskManager&)> apply)
        : QEvent(eventType()), apply(std::move(apply))
    {
    }

    static QEvent::Type eventType()
    {
        static const auto registered = static_cast<QEvent::Type>(QEvent::registerEventType());
        return registered;
    }

    const std::function<void(DiskManager&)> apply;
};

namespace {

DiskIssue issueOf(const std::exception_ptr& error) noexcept
{
    try {
        std::rethrow_exception(error);
    } catch (...) {
        return currentIssue();
    }
}

}  // namespace

// Hands what the run's thread produces to the main thread, in order. Only the worker's end (or a
// failure before or instead of its launch) ends the run there.
class DiskManager::MainThreadSink : public PrivilegedRunner::EventSink {
public:
    MainThreadSink(std::shared_ptr<Liveness> liveness, std::function<void()> done)
        : liveness_(std::move(liveness)), done_(std::move(done))
    {
    }

    void yield(OperationEvent event) override
    {
        post(liveness_,
             [event = std::move(event)](DiskManager& manager) { manager.accept(event); });
    }

    void finish() override
    {
        post(liveness_, [done = done_](DiskManager& manager) {
            const bool outcome =
                manager.operation_ && (manager.operation_->result || manager.operation_->issue);
            manager.finishRun(outcome ? std::nullopt : std::optional(DiskIssue::interrupted), done);
        });
    }

    void fail(std::exception_ptr error) override
    {
        post(liveness_, [issue = issueOf(error), done = done_](DiskManager& manager) {
            manager.finishRun(issue, done);
        });
    }

private:
    std::shared_ptr<Liveness> liveness_;
    std::function<void()> done_;
};

// Passes the worker's events on at once, but holds the end of the run back until the image's
// transfer has ended too, so that what the caller's side says arrives before the run ends.
class DiskManager::ImageRunSink : public PrivilegedRunner::EventSink {
public:
    explicit ImageRunSink(PrivilegedRunner::EventSink& inner) : inner_(inner) {}

    void yield(OperationEvent event) override
    {
        if (event.result) {
            succeeded_ = !event.result->stoppedAt;
        }
        if (event.issue) {
            succeeded_ = false;
        }
        inner_.yield(std::move(event));
    }
    void finish() override { ended_ = true; }
    void fail(std::exception_ptr error) override
    {
        succeeded_ = false;
        error_ = std::move(error);
        ended_ = true;
    }

    bool succeeded() const { return succeeded_; }
    void forward()
    {
        if (error_) {
            inner_.fail(error_);
        } else {
            inner_.finish();
        }
    }

private:
    PrivilegedRunner::EventSink& inner_;
    bool succeeded_ = false;
    bool ended_ = false;
    std::exception_ptr error_;
};

DiskManager::DiskManager(QObject* parent) : QObject(parent), liveness_(std::make_shared<Liveness>())
{
    liveness_->manager = this;
    // Often enough for a percentage to move smoothly; the record is a few hundred bytes.
    elsewhereTimer_.setInterval(500);
    connect(&elsewhereTimer_, &QTimer::timeout, this, &DiskManager::lookElsewhere);
    quietCheck_.setInterval(std::chrono::milliseconds(250));
    connect(&quietCheck_, &QTimer::timeout, this, &DiskManager::checkQuiet);
}

DiskManager::~DiskManager()
{
    // Work still running in the background (a listing, a worker that outlives the window) finds
    // no manager and posts nothing; what it already posted is dropped with this object.
    // A scan or a full check stops with the window instead of going on unseen; a write goes on
    // to its end. (Without stop's signal: nothing should hear from an object being destroyed.)
    // An image's data comes from this process, so its write cannot outlive it either: it is
    // stopped too, and says that the drive is partly written.
    if (stoppable() && stopLine_) {
        stopLine_->stop();
    }
    std::lock_guard lock(liveness_->mutex);
    liveness_->manager = nullptr;
}

bool DiskManager::scanRunning() const
{
    return running_ && operation_ && operation_->action == DiskAction::scan;
}

bool DiskManager::stoppable() const
{
    if (scanRunning() || (running_ && operation_ && movesImage(operation_->action))) {
        return true;
    }
    if (!running_ || !operation_ || operation_->action != DiskAction::check ||
        !operation_->fullCheck) {
        return false;
    }
    // The worker reads the stop line during the check itself, not while it lays the new volume.
    const auto& stages = operation_->stages;
    const auto checking = std::find_if(
        stages.begin(), stages.end(),
        [](const OperationLog::Entry& e) { return e.stage == DiskStage::checkingCapacity; });
    return checking == stages.end() || checking + 1 == stages.end();
}

void DiskManager::stopScan()
{
    if (scanRunning()) {
        stop();
    }
}

void DiskManager::stop()
{
    if (!stoppable() || !stopLine_ || stopRequested_) {
        return;
    }
    stopRequested_ = true;
    stopLine_->stop();
    emit runningChanged();
}

void DiskManager::post(const std::shared_ptr<Liveness>& liveness,
                       std::function<void(DiskManager&)> apply)
{
    std::lock_guard lock(liveness->mutex);
    DiskManager* manager = liveness->manager;
    if (manager == nullptr) {
        return;
    }
    // Events posted from one thread to one receiver are delivered in the order they were posted.
    QCoreApplication::postEvent(manager, new PostedCall(std::move(apply)));
}

void DiskManager::customEvent(QEvent* event)
{
    // post() made and queued the event under this mutex. Qt's own queue already orders the
    // hand-over, but inside a library that ThreadSanitizer cannot see; taking the mutex here
    // states the same order in a form it can check. Never held while the call runs.
    { std::lock_guard lock(liveness_->mutex); }
    if (event->type() == PostedCall::eventType()) {
        static_cast<PostedCall*>(event)->apply(*this);
    }
}

// ---- Fields: every assignment notifies, changed or not ----

void DiskManager::setDrives(std::vector<Drive> value)
{
    drives_ = std::move(value);
    emit drivesChanged();
}

void DiskManager::setRefreshing(bool value)
{
    refreshing_ = value;
    emit refreshingChanged();
}

void DiskManager::setRunning(bool value)
{
    running_ = value;
    emit runningChanged();
}

void DiskManager::setCatalogError(std::optional<std::string> value)
{
    catalogError_ = std::move(value);
    emit catalogErrorChanged();
}

void DiskManager::setOperation(std::optional<OperationLog> value)
{
    operation_ = std::move(value);
    emit operationChanged();
}

void DiskManager::setProgress(std::optional<double> value)
{
    progress_ = value;
    emit progressChanged();
}

void DiskManager::setEta(std::optional<double> value)
{
    eta_ = value;
    emit etaChanged();
}

std::vector<const OperationLog*> DiskManager::operations() const
{
    std::vector<const OperationLog*> all;
    all.reserve(earlier_.size() + 1);
    for (const OperationLog& log : earlier_) {
        all.push_back(&log);
    }
    if (operation_) {
        all.push_back(&*operation_);
    }
    return all;
}

const OperationLog* DiskManager::lastFor(const DiskIdentity& disk) const
{
    if (operation_ && operation_->disk == disk) {
        return &*operation_;
    }
    for (auto it = earlier_.rbegin(); it != earlier_.rend(); ++it) {
        if (it->disk == disk) {
            return &*it;
        }
    }
    return nullptr;
}

const SmartSeen* DiskManager::lastSmart(const DiskIdentity& disk) const
{
    const auto found = smartReadings_.find(disk);
    return found == smartReadings_.end() ? nullptr : &found->second;
}

void DiskManager::setElsewhere(std::optional<status::Record> value, bool ended)
{
    elsewhere_ = std::move(value);
    elsewhereEnded_ = ended;
    emit elsewhereChanged();
}

void DiskManager::setQuietSeconds(std::optional<double> value)
{
    quietSeconds_ = value;
    emit quietSecondsChanged();
}

void DiskManager::checkQuiet()
{
    // While the user answers the prompt nothing is running yet.
    if (!running_ || !operation_ || operation_->stages.empty() ||
        operation_->stages.back().stage == DiskStage::authorization) {
        return;
    }
    const auto quiet = std::chrono::milliseconds(sinceEvent_.elapsed());
    if (quiet < quietNoticeAfter_) {
        return;
    }
    const double seconds = std::floor(std::chrono::duration<double>(quiet).count());
    if (quietSeconds_ != seconds) {
        setQuietSeconds(seconds);
    }
}

void DiskManager::updateOperation(const std::function<void(OperationLog&)>& change)
{
    if (!operation_) {
        return;
    }
    change(*operation_);
    emit operationChanged();
}

// ---- Operations ----

void DiskManager::reload(std::function<void()> done)
{
    if (refreshing_ || running_) {
        if (done) {
            done();
        }
        return;
    }
    setRefreshing(true);

    auto apply = [done](std::optional<std::vector<Drive>> drives, std::string error) {
        return [done, drives = std::move(drives), error = std::move(error)](DiskManager& manager) {
            if (drives) {
                manager.setDrives(*drives);
                manager.setCatalogError(std::nullopt);
            } else {
                manager.setDrives({});
                manager.setCatalogError(error);
            }
            manager.setRefreshing(false);
            if (done) {
                done();
            }
        };
    };
    try {
        // One thread per listing; it may block as long as the disk tool does, so it is not
        // joined: a manager destroyed meanwhile only stops it from posting.
        std::thread([liveness = liveness_, apply] {
            std::optional<std::vector<Drive>> drives;
            std::string error;
            try {
                drives = DiskCatalog::list();
            } catch (const platform::UntrustedPath& refused) {
                // The path is the one thing the user can act on here.
                error = std::string(message(DiskIssue::unexpected)) + " (" + refused.what() + ")";
            } catch (...) {
                error = std::string(message(currentIssue()));
            }
            post(liveness, apply(std::move(drives), std::move(error)));
        }).detach();
    } catch (...) {
        apply(std::nullopt, std::string(message(DiskIssue::unexpected)))(*this);
    }
}

void DiskManager::run(const DiskPlan& plan, const Drive& drive, std::function<void()> done,
                      std::shared_ptr<image::Transfer> transfer)
{
    if (running_) {
        if (done) {
            done();
        }
        return;
    }
    elsewhereTimer_.stop();
    if (elsewhere_ || elsewhereEnded_) {
        setElsewhere(std::nullopt, false);
    }
    setRunning(true);
    runDisk_ = plan.disk;
    sinceEvent_.start();
    quietCheck_.start();
    if (operation_) {
        // Kept for the log of this session; the oldest go once there are many.
        constexpr std::size_t kKept = 200;
        if (earlier_.size() >= kKept) {
            earlier_.erase(earlier_.begin());
        }
        earlier_.push_back(std::move(*operation_));
    }
    OperationLog log(plan);
    log.volumes = drive.volumes;
    log.model = drive.model;
    log.devicePath = drive.devicePath;
    if (plan.action == DiskAction::scan) {
        log.surface.emplace();
        log.surface->totalBytes = plan.disk.bytes;
        for (const Volume& volume : drive.volumes) {
            if (volume.offset && volume.bytes > 0) {
                log.surface->volumes.push_back(
                    {volume.name.empty() ? volume.id : volume.name, *volume.offset, volume.bytes});
            }
        }
    }
    setOperation(std::move(log));
    setProgress(std::nullopt);
    setEta(std::nullopt);

    try {
        plan.validate(drive);
    } catch (...) {
        finishRun(currentIssue(), done);
        return;
    }

    // The lock serialises every worker on the machine: while another one runs, ours would only be
    // refused as busy, after the user has answered the administrator prompt for nothing. The
    // record of our own SMART reading of the drive is no other worker: the run waits for that
    // reading below (a worker starts fast enough to have written it before a click).
    const std::optional<status::Record> other = otherWorker();
    const bool ownSmartReading = other && smartInFlight_ && other->action == DiskAction::smart &&
                                 other->device == smartInFlight_->bsd;
    if (other && !ownSmartReading) {
        finishRun(DiskIssue::busy, done);
        return;
    }

    OperationEvent waiting;
    waiting.stage = DiskStage::authorization;
    accept(waiting);

    // The consumer exists before anything is launched: the one thread of this run produces the
    // events and hands each to the main thread in order. If that thread cannot be created, nothing
    // has been launched and the run may end here.
    auto sink = std::make_shared<MainThreadSink>(liveness_, done);
    stopRequested_ = false;
    if (transfer) {
        // Without its stop line the worker would never get the image's pipe.
        try {
            stopLine_ = std::make_shared<PrivilegedRunner::StopLine>(transfer->workerEnd(),
                                                                   transfer->workerFile());
            transfer->closeWorkerEnd();
            transfer->start();
        } catch (const std::exception& error) {
            stopLine_.reset();
            updateOperation([&](OperationLog& log) { log.imageProblem = error.what(); });
            finishRun(DiskIssue::unexpected, done);
            return;
        }
    } else {
        try {
            stopLine_ = std::make_shared<PrivilegedRunner::StopLine>();
        } catch (const std::system_error&) {
            stopLine_.reset();  // out of descriptors: the run goes ahead, only it cannot be stopped
        }
    }
    auto launch = [this, plan, sink, done, transfer] {
        try {
            std::thread([plan, sink, stopLine = stopLine_, transfer, liveness = liveness_] {
                if (!transfer) {
                    PrivilegedRunner::produce(plan, *sink, stopLine);
                    return;
                }
                ImageRunSink outer(*sink);
                PrivilegedRunner::produce(plan, outer, stopLine);
                // The worker has ended: a pipe it never took is released with the line, and the
                // caller's side ends (a save keeps its file only after a complete result).
                stopLine->release();
                const std::optional<std::string> problem = transfer->finish(outer.succeeded());
                if (problem) {
                    post(liveness, [text = *problem](DiskManager& manager) {
                        manager.updateOperation([&](OperationLog& log) { log.imageProblem = text; });
                    });
                    // A result the caller's side could not complete (the saved file could not be
                    // put in place) is no success.
                    if (outer.succeeded()) {
                        OperationEvent failure;
                        failure.issue = plan.action == DiskAction::saveImage ? DiskIssue::imageOutput
                                                                             : DiskIssue::imageRead;
                        sink->yield(failure);
                    }
                }
                outer.forward();
            }).detach();
        } catch (...) {
            finishRun(DiskIssue::unexpected, done);
        }
    };
    if (smartInFlight_) {
        launchAfterSmart_ = std::move(launch);
        return;
    }
    launch();
}

void DiskManager::readSmartQuietly(const Drive& drive)
{
    const DiskIdentity disk = drive.identity;
    if (running_ || smartInFlight_ || smartTried_.contains(disk) || smartReadings_.contains(disk)) {
        return;
    }
    smartTried_.insert(disk);
    smartInFlight_ = disk;
    emit smartReadingsChanged();

    DiskPlan plan;
    plan.action = DiskAction::smart;
    plan.disk = disk;
    // Collects the reading; the worker's stages are of no interest here.
    class Collect : public PrivilegedRunner::EventSink {
    public:
        std::optional<SmartReading> reading;
        bool busy = false;
        void yield(OperationEvent event) override
        {
            if (event.result && event.result->smartAfter) {
                reading = event.result->smartAfter;
            }
            busy = busy || event.issue == DiskIssue::busy;
        }
        void finish() override {}
        void fail(std::exception_ptr) override {}
    };
    try {
        std::thread([liveness = liveness_, plan] {
            Collect sink;
            bool asked = false;
            try {
                // The service is asked first: a reading that would show a prompt is not taken.
                asked = platform::current().readsWithoutPrompt();
                if (asked) {
                    PrivilegedRunner::produce(plan, sink);
                }
            } catch (...) {
            }
            post(liveness, [disk = plan.disk, reading = sink.reading, retry = sink.busy](
                               DiskManager& manager) { manager.finishSmart(disk, reading, retry); });
        }).detach();
    } catch (...) {
        finishSmart(disk, std::nullopt, false);
    }
}

void DiskManager::finishSmart(const DiskIdentity& disk, std::optional<SmartReading> reading,
                              bool retry)
{
    smartInFlight_.reset();
    if (reading) {
        smartReadings_[disk] = SmartSeen{*reading, OperationLog::Clock::now()};
    }
    if (retry) {
        // Another operation held the worker's lock: the drive may be asked again later.
        smartTried_.erase(disk);
    }
    emit smartReadingsChanged();
    if (launchAfterSmart_) {
        std::function<void()> launch = std::move(launchAfterSmart_);
        launchAfterSmart_ = nullptr;
        launch();
    }
}

void DiskManager::finishRun(std::optional<DiskIssue> failure, const std::function<void()>& done)
{
    if (failure) {
        updateOperation([&](OperationLog& log) { log.issue = *failure; });
    }
    quietCheck_.stop();
    if (quietSeconds_) {
        setQuietSeconds(std::nullopt);
    }
    stopLine_.reset();
    setRunning(false);
    if (operation_ && operation_->issue == DiskIssue::busy) {
        followElsewhere();
    }
    if (done) {
        done();
    }
}

std::optional<status::Record> DiskManager::otherWorker()
{
    try {
        return status::read(platform::current().verifiedIDsDirectory());
    } catch (...) {
        // No record that can be read: nothing to show, and the worker's lock still decides.
        return std::nullopt;
    }
}

void DiskManager::followElsewhere()
{
    std::optional<status::Record> record = otherWorker();
    if (!record) {
        return;
    }
    setElsewhere(std::move(record), false);
    elsewhereTimer_.start();
}

void DiskManager::lookForElsewhere()
{
    if (running_ || elsewhere_) {
        return;
    }
    followElsewhere();
}

void DiskManager::lookElsewhere()
{
    std::optional<status::Record> record = otherWorker();
    if (!record) {
        elsewhereTimer_.stop();
        setElsewhere(std::nullopt, true);
    } else if (record != elsewhere_) {
        setElsewhere(std::move(record), false);
    }
}

void DiskManager::accept(const OperationEvent& event)
{
    sinceEvent_.start();
    if (quietSeconds_) {
        setQuietSeconds(std::nullopt);
    }
    if (event.stage) {
        const DiskStage stage = *event.stage;
        if (operation_ &&
            (operation_->stages.empty() || operation_->stages.back().stage != stage)) {
            updateOperation([&](OperationLog& log) {
                log.stages.push_back({stage, OperationLog::Clock::now()});
            });
        }
        setProgress(event.progress);
        setEta(event.etaSeconds);
    }
    if (event.regions && event.regionBytes && *event.regionBytes > 0) {
        updateOperation([&](OperationLog& log) {
            if (!log.surface) {
                return;
            }
            if (log.surface->regionBytes != *event.regionBytes) {
                SurfaceMap fresh(log.surface->totalBytes, *event.regionBytes);
                fresh.volumes = std::move(log.surface->volumes);
                *log.surface = std::move(fresh);
            }
            for (const RegionSample& region : *event.regions) {
                log.surface->add(region);
            }
        });
    }
    if (event.result) {
        updateOperation([&](OperationLog& log) {
            log.result = event.result;
            log.ended = OperationLog::Clock::now();
        });
        // The reading after the scan is the newer one; a scan that returned only the one before
        // still tells the drive's state.
        const std::optional<SmartReading>& reading =
            event.result->smartAfter ? event.result->smartAfter : event.result->smartBefore;
        if (reading && runDisk_ && operation_ && operation_->ended) {
            smartReadings_[*runDisk_] = SmartSeen{*reading, *operation_->ended};
            emit smartReadingsChanged();
        }
    }
    if (event.issue) {
        updateOperation([&](OperationLog& log) {
            log.issue = event.issue;
            log.ended = OperationLog::Clock::now();
        });
    }
    emit eventAccepted(event);
}

void DiskManager::clear()
{
    if (running_) {
        return;
    }
    elsewhereTimer_.stop();
    if (elsewhere_ || elsewhereEnded_) {
        setElsewhere(std::nullopt, false);
    }
    earlier_.clear();
    setOperation(std::nullopt);
    setProgress(std::nullopt);
    setEta(std::nullopt);
}

}  // namespace tarnwell
