#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "model/Models.h"
#include "platform/Platform.h"
#include "worker/DiskWorker.h"

// Pieces of the worker shared between its source files and exercised directly by its tests.
namespace tarnwell::DiskWorker {

// Emits a stage message that carries the stage alone.
inline void emitStage(const Emit& emit, DiskStage stage)
{
    OperationEvent event;
    event.stage = stage;
    emit(event);
}

// The issue a failed tool run stands for, read from the tool's own words. `tool` is the tool as
// the program names it ("/sbin/newfs_msdos", not the path it was started from); `diagnostic` and
// `output` are its error output and standard output; `fallback` is what the caller reports when
// nothing more specific is recognised. Pure.
DiskIssue toolFailureIssue(std::string_view tool, std::string_view diagnostic,
                           std::string_view output, std::int32_t status, DiskIssue fallback);

// What the read scan takes from its surroundings: the raw device, the monotonic clock and the
// identity check of the disk being read. `scan` fills it from the platform.
struct ScanSource {
    std::function<platform::RawOpen()> open;
    std::function<double()> uptime;
    std::function<void()> checkIdentity;  // throws `disconnected` or `changed`
    // Whether the caller asked the scan to stop; asked between chunks, must not block. Absent:
    // the scan cannot be stopped.
    std::function<bool()> stopRequested;
};

// The worker's stop line as a read scan sees it: true once standard input carries anything or
// has closed. Standard input that is not a pipe (a worker started by hand, or with /dev/null) is
// no stop line, so it never stops a scan.
std::function<bool()> standardInputStop();

inline constexpr std::int64_t kScanChunkBytes = 1'048'576;
inline constexpr std::size_t kScanBufferAlignment = 4096;
inline constexpr std::int64_t kScanRetryBytes = 65'536;
inline constexpr std::size_t kScanRangeLimit = 128;
inline constexpr int kScanConsecutiveLimit = 128;
inline constexpr double kScanReportInterval = 0.5;
inline constexpr double kScanEstimateDelay = 2.0;

// The one data partition an erase of the whole disk must have left, on the `scheme` map, ending
// within the disk's first `limit` bytes and at most the scheme's reserve short of them; absent
// when the new layout is not that.
std::optional<VolumeIdentity> newDataPartition(const Drive& drive, PartitionScheme scheme,
                                               std::int64_t limit);

// Reads `total` bytes of the source from its first byte to its last and reports progress.
DiskResult scanSource(std::int64_t total, const ScanSource& source, const Emit& emit);

// What the capacity check takes from its surroundings, as ScanSource: the whole disk opened for
// writing, the clock, the identity check, the stop line, and this run's random tag, which every
// block it writes carries so that nothing left by an earlier run can pass for this run's.
struct CheckSource {
    std::function<platform::WritableOpen()> open;
    std::function<double()> uptime;
    std::function<void()> checkIdentity;  // throws `disconnected` or `changed`
    // Asked between the full check's chunks; the quick probe, which decides the size of the
    // volume that follows, always runs to its end.
    std::function<bool()> stopRequested;
    std::uint64_t tag = 0;
    // Refuses (throws) when any volume of the disk is mounted, FUSE mounts included; asked with
    // the disk held open and before the first write. Absent: nothing to ask.
    std::function<void()> assertUnmounted;
};

struct CapacityOutcome {
    CapacityFinding finding;
    // Set when a stop ended the full check early: the bytes it had read back by then.
    std::optional<std::int64_t> stoppedAt;
    double seconds = 0;
    // Which of the full check's ends was reached: the whole claimed size (false) or the real
    // size of a drive that keeps less (true: past it the drive keeps nothing, so the check did
    // not fill the rest).
    bool fullStoppedAtBoundary = false;
};

// The block the check writes and reads as one unit (or the sector, when that is larger), the
// chunk of the full check, and the precision of the real size the quick probe finds.
inline constexpr std::int64_t kCheckBlockBytes = 4096;
inline constexpr std::int64_t kCheckChunkBytes = 4'194'304;
inline constexpr std::int64_t kProbeStepBytes = 1'048'576;
// The largest internal cache a drive is taken to have: some controllers answer reads of what was
// written last from their own memory, whatever the flash kept. Every block the check judges is
// read back only after at least this many bytes were written since.
inline constexpr std::int64_t kCheckCacheBytes = 16'777'216;

// Probes (and with `full`, writes and reads back every block of) a disk of `total` bytes.
CapacityOutcome checkSource(std::int64_t total, std::int64_t sectorBytes, bool full,
                            const CheckSource& source, const Emit& emit);

}  // namespace tarnwell::DiskWorker
