#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "catalog/DiskCatalog.h"
#include "platform/Spawn.h"
#include "worker/BufferRing.h"
#include "worker/DiskWorker.h"
#include "worker/WorkerInternal.h"

// Saving a drive to an image: the whole drive read with the caches off, as a scan reads it, and
// sent through the pipe the caller handed over; the caller writes the file as its user. An
// unreadable area is sent as zeros and reported as a scan reports it.
namespace tarnwell::DiskWorker {

namespace {

struct Chunk {
    enum class Kind { data, end, failure };
    Kind kind = Kind::failure;
    std::byte* buffer = nullptr;
    std::int64_t offset = 0;
    std::int64_t length = 0;
    // The parts of this chunk that could not be read (sent as zeros), in order.
    std::vector<UnreadableRange> unreadable;
    DiskIssue issue = DiskIssue::scanIncomplete;
};

// The producer: reads the drive a chunk at a time; a chunk that fails with an I/O error is read
// again in 64 KiB pieces, and the pieces that still fail become zeros.
void readDrive(BufferRing<Chunk>& ring, platform::RawDevice& device, std::int64_t total)
{
    const auto fail = [&](DiskIssue issue) {
        Chunk failure;
        failure.issue = issue;
        ring.put(std::move(failure));
    };
    int consecutive = 0;
    for (std::int64_t offset = 0; offset < total;) {
        std::byte* buffer = ring.take();
        if (buffer == nullptr) {
            return;
        }
        Chunk chunk;
        chunk.kind = Chunk::Kind::data;
        chunk.buffer = buffer;
        chunk.offset = offset;
        const std::int64_t request =
            std::min<std::int64_t>(total - offset, static_cast<std::int64_t>(ring.bufferBytes()));
        const ssize_t n = device.readAt(buffer, static_cast<std::size_t>(request), offset);
        if (n > 0) {
            chunk.length = n;  // a short read is accepted; the next starts right after it
            consecutive = 0;
        } else if (n == -EIO) {
            for (std::int64_t at = 0; at < request; at += kScanRetryBytes) {
                const std::int64_t piece = std::min(kScanRetryBytes, request - at);
                const ssize_t got =
                    device.readAt(buffer + at, static_cast<std::size_t>(piece), offset + at);
                if (got == piece) {
                    consecutive = 0;
                    continue;
                }
                if (got >= 0 || got != -EIO) {
                    ring.release(buffer);
                    return fail(DiskIssue::scanIncomplete);
                }
                std::memset(buffer + at, 0, static_cast<std::size_t>(piece));
                if (!chunk.unreadable.empty() &&
                    chunk.unreadable.back().offset + chunk.unreadable.back().length == offset + at) {
                    chunk.unreadable.back().length += piece;
                } else {
                    chunk.unreadable.push_back({offset + at, piece});
                }
                if (++consecutive >= kScanConsecutiveLimit) {
                    ring.release(buffer);
                    return fail(DiskIssue::scanIncomplete);
                }
            }
            chunk.length = request;
        } else {
            // The end of the device before its size, or another error.
            ring.release(buffer);
            return fail(DiskIssue::scanIncomplete);
        }
        offset += chunk.length;
        if (!ring.put(std::move(chunk))) {
            return;
        }
    }
    Chunk end;
    end.kind = Chunk::Kind::end;
    ring.put(std::move(end));
}

}  // namespace

DiskResult saveImageTo(std::int64_t total, const SaveSource& source, const Emit& emit)
{
    OperationEvent first;
    first.stage = DiskStage::savingImage;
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
    device->disableCache();

    BufferRing<Chunk> ring(kImageBuffers, kImageChunkBytes, kScanBufferAlignment);
    ring.start([&](BufferRing<Chunk>& r) { readDrive(r, *device, total); });

    const double start = source.uptime();
    double lastReport = start;
    std::int64_t lastReportOffset = 0;
    std::int64_t offset = 0;
    std::int64_t unreadable = 0;
    std::int64_t areas = 0;
    std::vector<UnreadableRange> ranges;
    bool stopped = false;
    const auto report = [&](bool last) {
        const double now = source.uptime();
        if (!last && now - lastReport < kScanReportInterval) {
            return;
        }
        source.checkIdentity();
        OperationEvent event;
        event.stage = DiskStage::savingImage;
        const double fraction =
            total > 0 ? static_cast<double>(offset) / static_cast<double>(total) : 1.0;
        event.progress = fraction;
        if (fraction > 0 && now - start >= kScanEstimateDelay) {
            event.etaSeconds = (1 / fraction - 1) * (now - start);
        }
        if (now > lastReport) {
            event.bytesPerSecond = static_cast<double>(offset - lastReportOffset) / (now - lastReport);
        }
        event.unreadableBytes = unreadable;
        event.unreadableAreas = areas;
        emit(event);
        lastReport = now;
        lastReportOffset = offset;
    };

    while (offset < total) {
        if (source.stopRequested && source.stopRequested()) {
            stopped = true;
            break;
        }
        Chunk chunk = ring.next();
        if (chunk.kind == Chunk::Kind::failure) {
            source.checkIdentity();  // a vanished or replaced disk is the real cause
            raise(chunk.issue);
        }
        if (chunk.kind == Chunk::Kind::end) {
            break;
        }
        if (!chunk.unreadable.empty()) {
            source.checkIdentity();
        }
        for (const UnreadableRange& area : chunk.unreadable) {
            unreadable += area.length;
            if (!ranges.empty() && ranges.back().offset + ranges.back().length == area.offset) {
                ranges.back().length += area.length;
            } else {
                ++areas;
                if (ranges.size() < kScanRangeLimit) {
                    ranges.push_back(area);
                }
            }
        }
        // Into the pipe whole; a caller that stopped taking data ends the save.
        const std::byte* at = chunk.buffer;
        std::int64_t left = chunk.length;
        while (left > 0) {
            const ssize_t n = ::write(source.output, at, static_cast<std::size_t>(left));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                raise(DiskIssue::imageOutput);
            }
            at += n;
            left -= n;
        }
        ring.release(chunk.buffer);
        offset += chunk.length;
        report(offset == total);
    }
    ring.stop();
    if (stopped) {
        report(true);
    }

    DiskResult result;
    result.readableBytes = offset - unreadable;
    result.unreadableBytes = unreadable;
    result.ranges = std::move(ranges);
    result.imageBytes = offset;
    result.scanSeconds = std::max(0.0, source.uptime() - start);
    if (stopped) {
        result.stoppedAt = offset;
    }
    return result;
}

DiskResult saveImage(const DiskPlan& plan, const Emit& emit)
{
    platform::Descriptor output(receiveImagePipe(false));
    const platform::Platform& system = platform::current();
    const SaveSource source{
        [&] { return system.openRaw("/dev/r" + plan.disk.bsd); },
        [&] { return system.uptime(); },
        [&] { DiskCatalog::assertIdentity(plan.disk, std::nullopt); },
        standardInputStop(),
        output.get(),
    };
    DiskResult result = saveImageTo(plan.disk.bytes, source, emit);
    // The caller's file is complete once the pipe ends, before the result says so.
    output.reset();
    return result;
}

}  // namespace tarnwell::DiskWorker
