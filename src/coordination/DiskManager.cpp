#include "coordination/DiskManager.h"

#include <QMetaObject>
#include <QThreadPool>

#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "catalog/DiskCatalog.h"
#include "process/PrivilegedRunner.h"

namespace tarnwell {

struct DiskManager::Liveness {
    std::mutex mutex;
    DiskManager* manager = nullptr;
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

DiskManager::DiskManager(QObject* parent) : QObject(parent), liveness_(std::make_shared<Liveness>())
{
    liveness_->manager = this;
}

DiskManager::~DiskManager()
{
    // Work still running in the background (a listing, a worker that outlives the window) finds
    // no manager and posts nothing; what it already posted is dropped with this object.
    std::lock_guard lock(liveness_->mutex);
    liveness_->manager = nullptr;
}

void DiskManager::post(const std::shared_ptr<Liveness>& liveness,
                       std::function<void(DiskManager&)> apply)
{
    std::lock_guard lock(liveness->mutex);
    DiskManager* manager = liveness->manager;
    if (manager == nullptr) {
        return;
    }
    // Queued calls from one thread to one receiver are delivered in the order they were posted.
    QMetaObject::invokeMethod(
        manager, [manager, apply = std::move(apply)] { apply(*manager); }, Qt::QueuedConnection);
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
        QThreadPool::globalInstance()->start([liveness = liveness_, apply] {
            std::optional<std::vector<Drive>> drives;
            std::string error;
            try {
                drives = DiskCatalog::list();
            } catch (...) {
                error = std::string(message(currentIssue()));
            }
            post(liveness, apply(std::move(drives), std::move(error)));
        });
    } catch (...) {
        apply(std::nullopt, std::string(message(DiskIssue::unexpected)))(*this);
    }
}

void DiskManager::run(const DiskPlan& plan, const Drive& drive, std::function<void()> done)
{
    if (running_) {
        if (done) {
            done();
        }
        return;
    }
    setRunning(true);
    setOperation(OperationLog(plan));
    setProgress(std::nullopt);
    setEta(std::nullopt);

    try {
        plan.validate(drive);
    } catch (...) {
        finishRun(currentIssue(), done);
        return;
    }

    OperationEvent waiting;
    waiting.stage = DiskStage::authorization;
    accept(waiting);

    try {
        std::shared_ptr<PrivilegedRunner::EventStream> stream = PrivilegedRunner::events(plan);
        // The stream blocks its consumer, so it is drained on a thread of its own and each item is
        // handed to the main thread in order.
        std::thread([liveness = liveness_, stream, done] {
            for (;;) {
                PrivilegedRunner::EventStream::Item item = stream->next();
                const bool last = !std::holds_alternative<OperationEvent>(item);
                post(liveness, [item = std::move(item), done](DiskManager& manager) {
                    if (const auto* event = std::get_if<OperationEvent>(&item)) {
                        manager.accept(*event);
                    } else if (std::holds_alternative<PrivilegedRunner::EventStream::End>(item)) {
                        const bool outcome = manager.operation_ && (manager.operation_->result ||
                                                                    manager.operation_->issue);
                        manager.finishRun(
                            outcome ? std::nullopt : std::optional(DiskIssue::interrupted), done);
                    } else {
                        manager.finishRun(issueOf(std::get<std::exception_ptr>(item)), done);
                    }
                });
                if (last) {
                    return;
                }
            }
        }).detach();
    } catch (...) {
        finishRun(currentIssue(), done);
    }
}

void DiskManager::finishRun(std::optional<DiskIssue> failure, const std::function<void()>& done)
{
    if (failure) {
        updateOperation([&](OperationLog& log) { log.issue = *failure; });
    }
    setRunning(false);
    if (done) {
        done();
    }
}

void DiskManager::accept(const OperationEvent& event)
{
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
    if (event.result) {
        updateOperation([&](OperationLog& log) { log.result = event.result; });
    }
    if (event.issue) {
        updateOperation([&](OperationLog& log) { log.issue = event.issue; });
    }
}

void DiskManager::clear()
{
    if (running_) {
        return;
    }
    setOperation(std::nullopt);
    setProgress(std::nullopt);
    setEta(std::nullopt);
}

}  // namespace tarnwell
