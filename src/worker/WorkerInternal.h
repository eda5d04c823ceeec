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
    // Told when a read fails, with the uptime at which that read began, before anything is
    // retried or marked. Absent: nobody needs to know.
    std::function<void(double)> readFailed;
};

// The worker's stop line as a read scan sees it: true once standard input carries anything or
// has closed. Standard input that is not a pipe (a worker started by hand, or with /dev/null) is
// no stop line, so it never stops a scan.
std::function<bool()> standardInputStop();

// A read scan with the drive's SMART readings before and after it (`readSmart`). The reading
// before runs beside the first reads; it is left out of the result (not available) when a read
// failed before it had finished.
DiskResult scanWithSmart(std::int64_t total, ScanSource source, const Emit& emit,
                         const std::function<SmartReading()>& readSmart);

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

// ---- Images ----

// The chunk and the number of buffers of an image's write, read-back and save: large transfers
// for the drive, and enough of them in flight that the other side never waits.
inline constexpr std::size_t kImageChunkBytes = 16'777'216;
inline constexpr std::size_t kImageBuffers = 4;

// What writing an image takes from its surroundings, as CheckSource: the whole disk opened for
// writing, the clock, the identity check, the stop line, and the pipe the image's data arrives on
// (image/ImageStream.h).
struct ImageSource {
    std::function<platform::WritableOpen()> open;
    std::function<double()> uptime;
    std::function<void()> checkIdentity;  // throws `disconnected` or `changed`
    std::function<bool()> stopRequested;
    int input = -1;
    // The stream's header, already read from `input`; with `dataInFile`, the image file's
    // descriptor (a regular file the caller opened read-only) the extents' bytes are read from.
    std::int64_t imageBytes = 0;
    int file = -1;
};

// Writes the image of the plan from the source; reads it back unless the plan says not to.
DiskResult writeImageFrom(const DiskPlan& plan, const ImageSource& source, const Emit& emit);

// What saving an image takes: the whole disk opened for reading, the clock, the identity check,
// the stop line and the pipe the drive's bytes go to.
struct SaveSource {
    std::function<platform::RawOpen()> open;
    std::function<double()> uptime;
    std::function<void()> checkIdentity;  // throws `disconnected` or `changed`
    std::function<bool()> stopRequested;
    int output = -1;
};

// Reads `total` bytes of the drive into the pipe, unreadable areas as zeros, reported as a scan
// reports them.
DiskResult saveImageTo(std::int64_t total, const SaveSource& source, const Emit& emit);

// Takes the image's pipe off the stop line (the worker's standard input), where the caller put
// it: the read end for writing an image (`reading`), the write end for saving one. Throws
// imageRead or imageOutput for anything else.
int receiveImagePipe(bool reading);

}  // namespace tarnwell::DiskWorker
