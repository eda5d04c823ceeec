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

// Reads `total` bytes of the source from its first byte to its last and reports progress.
DiskResult scanSource(std::int64_t total, const ScanSource& source, const Emit& emit);

}  // namespace tarnwell::DiskWorker
