#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <future>
#include <limits>
#include <memory>
#include <vector>

#include "catalog/DiskCatalog.h"
#include "model/Surface.h"
#include "platform/Platform.h"
#include "process/ProcessRunner.h"
#include "worker/DiskWorker.h"
#include "worker/WorkerInternal.h"

namespace tarnwell::DiskWorker {

namespace {

struct FreeBuffer {
    void operator()(void* buffer) const { std::free(buffer); }
};

// Measures the surface map's regions as the scan passes them: each region's speed is its bytes
// over the time the scan spent on them. A step's time is shared among the regions it touched in
// proportion to its bytes in each, since a step may cross a boundary (and the last, shorter
// region may end in the same step).
class RegionMeter {
public:
    explicit RegionMeter(std::int64_t total)
        : total_(total), regionBytes_(surfaceRegionBytes(total, kScanChunkBytes))
    {
        pending_.reserve(kSurfaceRegions + 1);  // no allocation once reading has started
    }

    std::int64_t regionBytes() const { return regionBytes_; }
    void start(double now) { lastTime_ = now; }

    // The scan has reached `offset`; `unreadable`: what it just passed was marked unreadable.
    void reached(std::int64_t offset, double now, bool unreadable)
    {
        const std::int64_t step = offset - last_;
        const double seconds = now - lastTime_;
        std::int64_t from = last_;
        while (from < offset) {
            const std::int64_t end = std::min((index_ + 1) * regionBytes_, total_);
            const std::int64_t part = std::min(offset, end) - from;
            bytes_ += part;
            seconds_ += seconds * static_cast<double>(part) / static_cast<double>(step);
            unreadable_ = unreadable_ || unreadable;
            from += part;
            if (from == end) {
                const double spent = std::max(seconds_, 1e-6);
                pending_.push_back({index_,
                                    static_cast<std::int64_t>(static_cast<double>(bytes_) / spent),
                                    unreadable_});
                ++index_;
                bytes_ = 0;
                seconds_ = 0;
                unreadable_ = false;
            }
        }
        last_ = offset;
        lastTime_ = now;
    }

    bool hasPending() const { return !pending_.empty(); }
    // The regions finished since the last call.
    std::vector<RegionSample> take()
    {
        std::vector<RegionSample> taken(pending_.begin(), pending_.end());
        pending_.clear();
        return taken;
    }

private:
    const std::int64_t total_;
    const std::int64_t regionBytes_;
    std::int64_t index_ = 0;
    std::int64_t last_ = 0;
    double lastTime_ = 0;
    std::int64_t bytes_ = 0;
    double seconds_ = 0;
    bool unreadable_ = false;
    std::vector<RegionSample> pending_;
};

class ScanLoop {
public:
    ScanLoop(std::int64_t total, platform::RawDevice& device, void* buffer,
             const ScanSource& source, const Emit& emit)
        : total_(total), device_(device), buffer_(buffer), source_(source), emit_(emit),
          regions_(total)
    {
        ranges_.reserve(kScanRangeLimit);  // no allocation once reading has started
    }

    DiskResult run()
    {
        start_ = lastReport_ = source_.uptime();
        regions_.start(start_);
        bool stopped = false;
        while (offset_ < total_) {
            if (source_.stopRequested && source_.stopRequested()) {
                stopped = true;
                break;
            }
            step();
        }
        if (stopped && regions_.hasPending()) {
            report(true);  // the regions measured before the stop still reach the map
        }
        DiskResult result;
        result.readableBytes = offset_ - unreadable_;
        result.unreadableBytes = unreadable_;
        result.ranges = std::move(ranges_);
        // The reading alone, on the same clock as the estimates: neither the wait for the
        // password nor the checks before the first read count toward the drive's speed.
        result.scanSeconds = std::max(0.0, source_.uptime() - start_);
        if (stopped) {
            result.stoppedAt = offset_;
        }
        return result;
    }

private:
    // One read of at most a chunk at the current offset, with its retry and marking.
    void step()
    {
        const std::int64_t request = std::min(total_ - offset_, kScanChunkBytes);
        const double began = source_.readFailed ? source_.uptime() : 0.0;
        const ssize_t n = readAt(request);
        if (n == -EINTR) {
            return;
        }
        if (n >= 0) {
            advance(n);
            return;
        }
        if (source_.readFailed) {
            source_.readFailed(began);
        }
        if (n != -EIO) {
            stopAfterFailure();
        }
        std::int64_t failed = request;
        if (total_ - offset_ > kScanRetryBytes) {
            // A smaller read narrows the damage down to 64 KiB before anything is marked.
            const ssize_t retry = readAt(kScanRetryBytes);
            if (retry == -EINTR) {
                return;  // the full chunk is tried again
            }
            if (retry >= 0) {
                advance(retry);
                return;
            }
            if (retry != -EIO) {
                stopAfterFailure();
            }
            failed = kScanRetryBytes;
        }
        markUnreadable(failed);
    }

    ssize_t readAt(std::int64_t length)
    {
        return device_.readAt(buffer_, static_cast<std::size_t>(length), offset_);
    }

    void advance(ssize_t n)
    {
        if (n == 0) {
            stopAfterFailure();  // the device ended before its announced size
        }
        offset_ += n;
        consecutive_ = 0;
        regions_.reached(offset_, source_.uptime(), false);
        report();
    }

    void markUnreadable(std::int64_t length)
    {
        source_.checkIdentity();
        unreadable_ += length;
        const bool adjoins = areaEnd_ == offset_ && areas_ > 0;
        if (!adjoins) {
            ++areas_;  // counted past the range limit too, for the live figures
        }
        areaEnd_ = offset_ + length;
        if (!ranges_.empty() && ranges_.back().offset + ranges_.back().length == offset_) {
            ranges_.back().length += length;
        } else if (ranges_.size() < kScanRangeLimit) {
            ranges_.push_back({offset_, length});
        }
        offset_ += length;
        regions_.reached(offset_, source_.uptime(), true);
        if (++consecutive_ >= kScanConsecutiveLimit) {
            raise(DiskIssue::scanIncomplete);
        }
        report();
    }

    // End of device or an unknown read error: a vanished or replaced disk is the real cause.
    [[noreturn]] void stopAfterFailure()
    {
        source_.checkIdentity();
        raise(DiskIssue::scanIncomplete);
    }

    void report(bool force = false)
    {
        const double now = source_.uptime();
        if (!force && now - lastReport_ < kScanReportInterval && offset_ != total_) {
            return;
        }
        source_.checkIdentity();
        const double fraction = static_cast<double>(offset_) / static_cast<double>(total_);
        OperationEvent event;
        event.stage = DiskStage::scanning;
        event.progress = fraction;
        const double elapsed = now - start_;
        if (fraction > 0 && elapsed >= kScanEstimateDelay) {
            event.etaSeconds = (1 / fraction - 1) * elapsed;
        }
        // The speed of the stretch since the previous message, so that a slow band of the drive
        // shows as it is met rather than averaged away.
        if (now > lastReport_) {
            event.bytesPerSecond =
                static_cast<double>(offset_ - lastReportOffset_) / (now - lastReport_);
        }
        event.unreadableBytes = unreadable_;
        event.unreadableAreas = areas_;
        if (regions_.hasPending()) {
            event.regionBytes = regions_.regionBytes();
            event.regions = regions_.take();
        }
        emit_(event);
        lastReport_ = now;
        lastReportOffset_ = offset_;
    }

    const std::int64_t total_;
    platform::RawDevice& device_;
    void* const buffer_;
    const ScanSource& source_;
    const Emit& emit_;

    std::int64_t offset_ = 0;
    std::int64_t unreadable_ = 0;
    std::vector<UnreadableRange> ranges_;
    RegionMeter regions_;
    int consecutive_ = 0;
    double start_ = 0;
    double lastReport_ = 0;
    std::int64_t lastReportOffset_ = 0;
    std::int64_t areas_ = 0;     // separate unreadable areas, beyond the range limit too
    std::int64_t areaEnd_ = 0;   // where the last marked area ended
};

}  // namespace

std::function<bool()> standardInputStop()
{
    struct stat st {};
    // A socket when it carried an image's pipe (PrivilegedRunner::StopLine).
    if (::fstat(STDIN_FILENO, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        return {};
    }
    return [] {
        pollfd line{STDIN_FILENO, POLLIN, 0};
        // Data, end of file (POLLHUP) or an error all mean stop; nothing is read, so the answer
        // stays the same at every later call.
        return ::poll(&line, 1, 0) > 0 && line.revents != 0;
    };
}

DiskResult scanSource(std::int64_t total, const ScanSource& source, const Emit& emit)
{
    OperationEvent first;
    first.stage = DiskStage::scanning;
    first.progress = 0.0;
    emit(first);

    source.checkIdentity();
    platform::RawOpen opened = source.open();
    if (!opened.device) {
        source.checkIdentity();
        raise(DiskIssue::scanAccess);
    }
    const std::unique_ptr<platform::RawDevice> device = std::move(opened.device);
    if (!device->isRawDevice()) {
        raise(DiskIssue::scanAccess);
    }
    source.checkIdentity();
    // Reads must come from the medium, not from pages cached by an earlier reader. Where the
    // system refuses, the reads still return the device's data, only more slowly.
    device->disableCache();

    const std::unique_ptr<void, FreeBuffer> buffer(
        std::aligned_alloc(kScanBufferAlignment, static_cast<std::size_t>(kScanChunkBytes)));
    if (!buffer) {
        raise(DiskIssue::scanAccess);
    }

    if (total < 1) {
        DiskResult empty;
        empty.readableBytes = total;
        empty.unreadableBytes = 0;
        empty.ranges = std::vector<UnreadableRange>{};
        empty.scanSeconds = 0.0;
        return empty;
    }
    return ScanLoop(total, *device, buffer.get(), source, emit).run();
}

DiskResult scanWithSmart(std::int64_t total, ScanSource source, const Emit& emit,
                         const std::function<SmartReading()>& readSmart)
{
    // SMART is read before and after, so that damage the scan itself brought to light (sectors
    // the drive has just put on its pending list) shows as a change. The reading before takes
    // smartctl half a second or more, so it runs beside the first reads instead of ahead of
    // them. Reads that succeed change none of its figures; a read that fails might, so a reading
    // that had not finished when the first failing read began is no reading "before" and is
    // dropped: the result then has none, never a "before" that already holds the scan's damage.
    std::atomic<double> beforeFinished{std::numeric_limits<double>::infinity()};
    std::atomic<bool> beforeOverlapped{false};
    source.readFailed = [&](double readBegan) {
        if (beforeFinished.load() >= readBegan) {
            beforeOverlapped = true;
        }
    };
    std::future<SmartReading> before = std::async(std::launch::async, [&] {
        SmartReading reading = readSmart();
        beforeFinished = source.uptime();
        return reading;
    });
    DiskResult result = scanSource(total, source, emit);
    const SmartReading smartBefore = before.get();
    result.smartBefore = beforeOverlapped ? SmartReading{} : smartBefore;
    result.smartAfter = readSmart();
    return result;
}

namespace {

// smartctl is the system's own (smartmontools), never a stand-in of ours: it only reads.
constexpr const char* kSmartctl = "/usr/sbin/smartctl";

// The drive's SMART reading. Anything that keeps smartctl from answering (not installed, the
// bridge passes nothing, the drive refuses) gives a reading that is not available: a scan never
// fails for want of SMART data.
SmartReading readSmart(const platform::Platform& system, const std::string& bsd)
{
    const platform::SmartSource source = system.smartSource(bsd);
    if (source.answer) {
        return parseSmartctlJson(*source.answer);
    }
    if (!source.device) {
        return {};
    }
    // smartctl's own detection first; then SAT pass-through, which many USB bridges that
    // smartctl does not recognise still carry.
    const std::vector<std::vector<std::string>> attempts{
        {"--json", "-a", *source.device},
        {"--json", "-a", "-d", "sat", *source.device},
    };
    for (const std::vector<std::string>& arguments : attempts) {
        try {
            // A read-only run: a bridge that never answers is cut off like any other query.
            const SmartReading reading = parseSmartctlJson(
                ProcessRunner::run(kSmartctl, arguments, system.queryTimeLimit()).data);
            if (reading.available) {
                return reading;
            }
        } catch (const std::exception&) {
            return {};
        }
    }
    return {};
}

}  // namespace

DiskResult readSmartOnly(const DiskIdentity& disk)
{
    DiskResult result;
    result.smartAfter = readSmart(platform::current(), disk.bsd);
    return result;
}

DiskResult scan(const DiskIdentity& disk, const Emit& emit)
{
    const platform::Platform& system = platform::current();
    const std::string rawPath = "/dev/r" + disk.bsd;
    const ScanSource source{
        [&] { return system.openRaw(rawPath); },
        [&] { return system.uptime(); },
        [&] { DiskCatalog::assertIdentity(disk, std::nullopt); },
        standardInputStop(),
        {},
    };
    return scanWithSmart(disk.bytes, source, emit, [&] { return readSmart(system, disk.bsd); });
}

}  // namespace tarnwell::DiskWorker
