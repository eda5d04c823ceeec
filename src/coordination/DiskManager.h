#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "coordination/OperationLog.h"
#include "model/Models.h"
#include "platform/StatusRecord.h"

namespace tarnwell {

namespace PrivilegedRunner {
class StopLine;
}
namespace image {
class Transfer;
}

// The last SMART reading a scan of a drive returned, and when it arrived (with the scan's result,
// right after the reading was taken).
struct SmartSeen {
    SmartReading reading;
    OperationLog::Clock::time_point readAt;
    bool operator==(const SmartSeen&) const = default;
};

// The window process's one model object: the drive list, the running operation, its progress and
// its log. Lives on the main thread; every assignment to a field emits that field's signal, whether
// or not the value changed.
class DiskManager : public QObject {
    Q_OBJECT

public:
    explicit DiskManager(QObject* parent = nullptr);
    ~DiskManager() override;

    const std::vector<Drive>& drives() const { return drives_; }
    bool refreshing() const { return refreshing_; }
    bool running() const { return running_; }
    const std::optional<std::string>& catalogError() const { return catalogError_; }
    const std::optional<OperationLog>& operation() const { return operation_; }
    // Every operation of this session, oldest first, the current or last one (`operation`) last.
    std::vector<const OperationLog*> operations() const;
    // The newest operation of this session on the drive; null when it has had none.
    const OperationLog* lastFor(const DiskIdentity& disk) const;
    std::optional<double> progress() const { return progress_; }
    std::optional<double> eta() const { return eta_; }
    // The last SMART reading a scan or a quiet reading returned for the drive in this session;
    // null when none has. Held in memory only, never written anywhere.
    const SmartSeen* lastSmart(const DiskIdentity& disk) const;
    // The drive the current or last run was planned for; absent before the first run.
    const std::optional<DiskIdentity>& runDisk() const { return runDisk_; }
    // Whether a quiet SMART reading of the drive is under way.
    bool readingSmart(const DiskIdentity& disk) const { return smartInFlight_ == disk; }
    // The operation another worker runs, as its status record tells, while it is followed: found
    // by lookForElsewhere, or by a run of ours that it made busy; absent otherwise.
    const std::optional<status::Record>& elsewhere() const { return elsewhere_; }
    // The operation that refused ours has ended since (until the next run or clear).
    bool elsewhereEnded() const { return elsewhereEnded_; }

    // Seconds since the worker last reported anything, once that is at least the quiet-notice
    // delay and past the authorization stage; absent otherwise. A writing tool is never stopped,
    // and gives no progress, so this is how the window and the command line tell the user that
    // it is still running and that the drive must stay connected.
    std::optional<double> quietSeconds() const { return quietSeconds_; }

    // After how long without an event a run counts as quiet; tests shorten it.
    static constexpr std::chrono::seconds kQuietNotice{30};
    void setQuietNoticeAfter(std::chrono::milliseconds delay) { quietNoticeAfter_ = delay; }

    // Lists the drives again on a background task; refused while listing or running. `done` (if
    // given) is called on the main thread when the listing has ended or at once when refused.
    void reload(std::function<void()> done = {});
    // Runs the plan through the privileged worker; refused while running. `done` is called on the
    // main thread when the operation has ended or at once when refused.
    //
    // Writing or saving an image takes the caller's side of it (`transfer`: the image file opened
    // as this user and its pipe, image/Transfer.h), which the worker gets over its stop line; the
    // transfer is started with the worker and finished once it has ended, before the run ends.
    void run(const DiskPlan& plan, const Drive& drive, std::function<void()> done = {},
             std::shared_ptr<image::Transfer> transfer = nullptr);
    // Forgets the last operation; refused while running.
    void clear();
    // Looks for an operation that another worker runs (started by another window or command, or
    // by a window that was closed) and follows it until it ends. Does nothing while a run of ours
    // is under way or one is already followed.
    void lookForElsewhere();
    // Reads the drive's SMART data in the background through the worker started for reading, when
    // the privilege service allows that without asking anybody (nobody sees a prompt for it) and
    // nothing else runs; once per drive in a session, unless it was refused as busy. The reading
    // lands in lastSmart() (smartReadingsChanged); nothing goes into `operation`. A run asked for
    // meanwhile shows its authorization stage at once and starts its worker when the reading has
    // ended, so that the two never meet at the worker's lock.
    void readSmartQuietly(const Drive& drive);
    // Whether the running operation is a read scan.
    bool scanRunning() const;
    // Whether the running operation may be stopped now: a read scan, writing or saving an image
    // (a write stopped leaves the drive partly written, and says so), or a full capacity check
    // until its check has ended (what follows, the fresh partition map and volume, is a write).
    bool stoppable() const;
    // Asks a stoppable operation to stop after its current chunk: a scan ends with a partial
    // result, a full check goes on to lay the volume its quick probe sized. Does nothing for any
    // other operation: a write is never cut short.
    void stop();
    // stop(), for a read scan only.
    void stopScan();
    // A stop was asked of the running operation.
    bool stopRequested() const { return stopRequested_; }

signals:
    void drivesChanged();
    void refreshingChanged();
    void runningChanged();
    void catalogErrorChanged();
    void operationChanged();
    void progressChanged();
    void etaChanged();
    void elsewhereChanged();
    void quietSecondsChanged();
    void smartReadingsChanged();
    // Each event the run folds into the fields above, in order, after the field signals it caused:
    // the worker's events and the authorization stage recorded before the launch. Outcomes the
    // coordinator decides itself (a refused launch, `interrupted`, `unexpected`) are not events;
    // they show only in `operation`.
    void eventAccepted(const tarnwell::OperationEvent& event);

protected:
    // Runs the calls that `post` queued, on the main thread.
    void customEvent(QEvent* event) override;

private:
    struct Liveness;
    class MainThreadSink;
    class ImageRunSink;
    class PostedCall;
    // Background work reports back through this; once the manager is gone nothing more is posted.
    static void post(const std::shared_ptr<Liveness>& liveness,
                     std::function<void(DiskManager&)> apply);

    void accept(const OperationEvent& event);
    void finishRun(std::optional<DiskIssue> failure, const std::function<void()>& done);

    void setDrives(std::vector<Drive> value);
    void setRefreshing(bool value);
    void setRunning(bool value);
    void setCatalogError(std::optional<std::string> value);
    void setOperation(std::optional<OperationLog> value);
    void setProgress(std::optional<double> value);
    void setEta(std::optional<double> value);
    void setElsewhere(std::optional<status::Record> value, bool ended);
    // The status record of a worker that runs now, if any.
    static std::optional<status::Record> otherWorker();
    // Starts following the status record after a refusal as busy; stops when it is gone.
    void followElsewhere();
    void lookElsewhere();
    void setQuietSeconds(std::optional<double> value);
    void checkQuiet();
    // Writes into the current log, if there is one, and notifies as an assignment of `operation`.
    void updateOperation(const std::function<void(OperationLog&)>& change);

    std::shared_ptr<Liveness> liveness_;

    std::vector<Drive> drives_;
    bool refreshing_ = false;
    bool running_ = false;
    // The running worker's standard input; null when none could be made (the run then cannot be
    // stopped) and between runs.
    std::shared_ptr<PrivilegedRunner::StopLine> stopLine_;
    bool stopRequested_ = false;
    std::optional<std::string> catalogError_;
    std::optional<OperationLog> operation_;
    // The operations of this session before `operation_`, oldest first; emptied by clear().
    std::vector<OperationLog> earlier_;
    std::optional<double> progress_;
    std::optional<double> eta_;
    // The drive the current or last run was planned for.
    std::optional<DiskIdentity> runDisk_;
    std::map<DiskIdentity, SmartSeen> smartReadings_;
    // The drives a quiet reading was tried for, the one under way, and a run's launch that waits
    // for it.
    std::set<DiskIdentity> smartTried_;
    std::optional<DiskIdentity> smartInFlight_;
    std::function<void()> launchAfterSmart_;
    void finishSmart(const DiskIdentity& disk, std::optional<SmartReading> reading, bool retry);
    std::optional<status::Record> elsewhere_;
    bool elsewhereEnded_ = false;
    QTimer elsewhereTimer_;
    std::optional<double> quietSeconds_;
    std::chrono::milliseconds quietNoticeAfter_ = kQuietNotice;
    QElapsedTimer sinceEvent_;
    QTimer quietCheck_;
};

}  // namespace tarnwell
