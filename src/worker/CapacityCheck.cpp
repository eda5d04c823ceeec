#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "catalog/DiskCatalog.h"
#include "platform/CapacityRecord.h"
#include "worker/DiskWorker.h"
#include "worker/WorkerInternal.h"

// The capacity check: whether a drive keeps what is written anywhere across the size it claims.
//
// Every 512-byte unit the check writes is stamped with this run's random tag and the unit's own
// offset, then filled with this run's pattern. Reading a unit back tells one of four things: it is
// this unit (own); it is a unit of this run written at a lower or a higher offset (the drive maps
// both offsets onto one place: it wraps); or it is anything else, or unreadable (the write was
// lost). A drive that wraps at R keeps its first R bytes; one that loses writes, or fails reads,
// from L on keeps its first L. Either may also answer reads of what was written last from a small
// cache of its own (at most kCheckCacheBytes), whatever the flash kept.
//
// The probe proves a size instead of guessing one. One pass writes probe blocks across a range,
// then at least kCheckCacheBytes elsewhere (so that no probe can be answered from a cache), then
// a window [0, V) last, and reads the probes back. Were the drive to keep only R' bytes with R'
// inside the range, the first probe at or past R' would land (R' mod R', so within one spacing of
// the start) inside the window, which was written after it: it would show a window unit, or
// nothing. So every probe up to the first one that shows a lower unit or nothing proves that no
// wrap or loss point lies below its end. The first pass spans the whole claimed size; a drive
// that passes it keeps every byte it claims. Otherwise each further pass narrows the range
// between what is proven and what is disproven, until the step is reached. Only proven sizes are
// reported: what lies beyond them is never assumed.
namespace tarnwell::DiskWorker {

namespace {

constexpr std::uint64_t kMagic = 0x4b43485043574e54;  // "TNWCPHCK" read as little-endian
constexpr std::int64_t kUnitBytes = 512;
// Probes of a pass after the first, across the range still open.
constexpr std::int64_t kPassProbes = 64;
// A range this many blocks wide is probed block by block.
constexpr std::int64_t kDenseBlocks = 256;
constexpr int kPassLimit = 16;

struct FreeBuffer {
    void operator()(void* buffer) const { std::free(buffer); }
};

std::uint64_t mix(std::uint64_t x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// A unit holds a word of the magic and this run's tag, its own offset, then this run's pattern
// (random words made once from the tag). Only the stamps change from unit to unit, so a chunk is
// filled with two stores a unit and checked with a compare, at the drive's full speed.
constexpr std::size_t kUnitWords = 64;
constexpr std::size_t kStampWords = 2;

std::vector<std::uint64_t> runPattern(std::uint64_t tag)
{
    std::vector<std::uint64_t> pattern(kUnitWords);
    std::uint64_t state = mix(tag) | 1;
    for (std::uint64_t& word : pattern) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        word = state;
    }
    return pattern;
}

void layPattern(std::uint64_t* words, std::size_t count, const std::uint64_t* pattern)
{
    for (std::size_t unit = 0; unit < count; unit += kUnitWords) {
        std::memcpy(words + unit + kStampWords, pattern + kStampWords,
                    (kUnitWords - kStampWords) * sizeof(std::uint64_t));
    }
}

void stampUnits(std::uint64_t* words, std::size_t count, std::uint64_t tag, std::int64_t offset)
{
    for (std::size_t unit = 0; unit < count; unit += kUnitWords) {
        words[unit] = kMagic ^ tag;
        words[unit + 1] = static_cast<std::uint64_t>(offset) + unit * 8;
    }
}

enum class Seen { own, lower, higher, lost };

struct UnitLook {
    Seen seen = Seen::lost;
    std::int64_t shown = 0;  // the offset the unit was written for (own, lower, higher)
};

std::int64_t alignDown(std::int64_t value, std::int64_t step)
{
    return value / step * step;
}

std::int64_t alignUp(std::int64_t value, std::int64_t step)
{
    return (value + step - 1) / step * step;
}

// What is known of the size the drive keeps, K: the first `proven` bytes keep what is written
// (K >= proven), and K <= `bound`.
struct Bracket {
    std::int64_t proven = 0;
    std::int64_t bound = 0;
    bool operator==(const Bracket&) const = default;
};

class CheckRun {
public:
    CheckRun(std::int64_t total, std::int64_t block, std::int64_t sector,
             platform::WritableRawDevice& device, const CheckSource& source, const Emit& emit)
        : total_(total),
          block_(block),
          sector_(sector),
          device_(device),
          source_(source),
          emit_(emit),
          buffer_(static_cast<std::uint64_t*>(std::aligned_alloc(
              kScanBufferAlignment, static_cast<std::size_t>(kCheckChunkBytes)))),
          readBuffer_(static_cast<std::uint64_t*>(std::aligned_alloc(
              kScanBufferAlignment, static_cast<std::size_t>(kCheckChunkBytes)))),
          pattern_(runPattern(source.tag)),
          stamp_(kMagic ^ source.tag)
    {
        if (!buffer_ || !readBuffer_) {
            raise(DiskIssue::checkIncomplete);
        }
        // Only the stamps change from chunk to chunk; reads go to a buffer of their own.
        layPattern(buffer_.get(), static_cast<std::size_t>(kCheckChunkBytes / 8), pattern_.data());
    }

    CapacityOutcome run(bool full)
    {
        start_ = lastReport_ = source_.uptime();
        quickShare_ = full ? 0.05 : 1.0;
        CapacityOutcome outcome;
        Bracket found = probe(full ? 0 : kProbeStepBytes);
        // A sector kept in part is not kept: sizes are whole sectors.
        found.proven = alignDown(found.proven, sector_);
        outcome.finding.positions = positions_;
        if (found.proven < total_) {
            outcome.finding.realBytes = found.proven;
        }
        if (full) {
            fullCheck(found.proven, outcome);
        }
        report(1.0);
        outcome.seconds = std::max(0.0, source_.uptime() - start_);
        return outcome;
    }

private:
    // ---- device access ----

    // True when the drive took the whole transfer; false when it refused it with an I/O error (a
    // block it does not keep). Anything else ends the check: a vanished or replaced disk first.
    template <typename Transfer>
    bool whole(std::int64_t length, const Transfer& transfer)
    {
        for (;;) {
            const ssize_t n = transfer();
            if (n == length) {
                return true;
            }
            if (n == -EINTR) {
                continue;
            }
            if (n == -EIO) {
                return false;
            }
            fail();
        }
    }

    bool write(const void* data, std::int64_t length, std::int64_t offset)
    {
        return whole(length, [&] {
            return device_.writeAt(data, static_cast<std::size_t>(length), offset);
        });
    }

    bool read(void* data, std::int64_t length, std::int64_t offset)
    {
        return whole(
            length, [&] { return device_.readAt(data, static_cast<std::size_t>(length), offset); });
    }

    void flush()
    {
        if (device_.flush() != 0) {
            fail();
        }
    }

    [[noreturn]] void fail()
    {
        source_.checkIdentity();
        raise(DiskIssue::checkIncomplete);
    }

    // Reads [offset, offset + length) into the read buffer. A drive that refuses the read is
    // asked sector by sector, and a sector it refuses reads as zeros: as lost, as it is.
    void readUnits(std::int64_t offset, std::int64_t length)
    {
        if (read(readBuffer_.get(), length, offset)) {
            return;
        }
        auto* bytes = reinterpret_cast<unsigned char*>(readBuffer_.get());
        for (std::int64_t at = 0; at < length; at += sector_) {
            if (!read(bytes + at, sector_, offset + at)) {
                std::memset(bytes + at, 0, static_cast<std::size_t>(sector_));
            }
        }
    }

    // Writes [offset, offset + length) stamped, in chunks; gives the offset of the first chunk
    // the drive refused, or absent.
    std::optional<std::int64_t> writeRange(std::int64_t offset, std::int64_t length)
    {
        std::optional<std::int64_t> refused;
        for (std::int64_t done = 0; done < length;) {
            const std::int64_t piece = std::min(kCheckChunkBytes, length - done);
            stampUnits(buffer_.get(), static_cast<std::size_t>(piece / 8), source_.tag,
                       offset + done);
            if (!write(buffer_.get(), piece, offset + done) && !refused) {
                refused = offset + done;
            }
            done += piece;
        }
        return refused;
    }

    UnitLook lookAt(const std::uint64_t* unit, std::int64_t expected) const
    {
        const auto shown = static_cast<std::int64_t>(unit[1]);
        if (unit[0] != stamp_ || shown < 0 || shown >= total_ || shown % kUnitBytes != 0 ||
            std::memcmp(unit + kStampWords, pattern_.data() + kStampWords,
                        (kUnitWords - kStampWords) * sizeof(std::uint64_t)) != 0) {
            return {};
        }
        return {shown == expected  ? Seen::own
                : shown < expected ? Seen::lower
                                   : Seen::higher,
                shown};
    }

    // ---- the probe ----

    // Narrows the bracket until it is at most `precision` wide (0: to the unit) or no pass can
    // narrow it further.
    Bracket probe(std::int64_t precision)
    {
        Bracket bracket{0, total_};
        bracket = pass(bracket, firstSpacing());
        for (int passes = 1; bracket.proven < total_ &&
                             bracket.bound - bracket.proven > precision && passes < kPassLimit;
             ++passes) {
            const std::int64_t open = bracket.bound - bracket.proven;
            const std::int64_t spacing =
                open <= kDenseBlocks * block_
                    ? block_
                    : std::max(block_, alignUp(open / kPassProbes, sector_));
            Bracket next = pass(bracket, spacing);
            if (next == bracket && bracket.proven < 2 * block_) {
                // Too small for a window and a probe a spacing apart: one probe right past a
                // window of one block.
                next = pass(bracket, 0);
            }
            if (next == bracket) {
                break;
            }
            bracket = next;
        }
        return bracket;
    }

    // The first pass's spacing: its window (the spacing and a block) is at least the cache, and
    // with n probes the pass costs about n random writes, n reads and total/n of sequential
    // writing, least where the two balance.
    std::int64_t firstSpacing() const
    {
        const double balanced =
            std::sqrt(1.25 * static_cast<double>(total_) * static_cast<double>(block_));
        std::int64_t spacing = std::max(kCheckCacheBytes - block_,
                                        alignUp(static_cast<std::int64_t>(balanced), sector_));
        // Small drives: at least a few probes past the window.
        spacing = std::min(spacing, alignDown((total_ - block_) / 4, sector_));
        return std::max(spacing, block_);
    }

    // One pass over the open part of `in` with probes `spacing` apart (0: a single probe right
    // past a window of one block); gives the narrowed bracket.
    Bracket pass(const Bracket& in, std::int64_t spacing)
    {
        const std::int64_t window = spacing + block_;
        const std::int64_t first = std::max(window, alignDown(in.proven, sector_));
        if (first + block_ > total_) {
            return in;
        }
        // From the proven size on, a spacing apart, up to the first probe at or past the bound
        // (a probe that straddles the boundary tells it to the unit); none past the claimed end.
        std::vector<std::int64_t> probes{first};
        while (spacing > 0 && probes.back() < in.bound) {
            const std::int64_t next = std::min(probes.back() + spacing, total_ - block_);
            if (next <= probes.back()) {
                break;
            }
            probes.push_back(next);
        }
        const std::int64_t last = probes.back();
        positions_ += static_cast<std::int64_t>(probes.size());

        const std::int64_t filler = std::max<std::int64_t>(0, kCheckCacheBytes - window);
        const double passIOs = static_cast<double>(probes.size() * 2) +
                               static_cast<double>(filler + window) / static_cast<double>(block_);
        double doneIOs = 0;
        const auto step = [&](double ios) {
            doneIOs += ios;
            reportPass(doneIOs / passIOs);
        };

        Bracket out = in;
        std::vector<bool> refused(probes.size(), false);
        for (std::size_t i = 0; i < probes.size(); ++i) {
            refused[i] = writeRange(probes[i], block_).has_value();
            step(1);
        }
        writeFiller(probes, filler, window);
        step(static_cast<double>(filler) / static_cast<double>(block_));
        // The window last: whatever a probe shares its place with is overwritten after it.
        if (const auto refusedAt = writeRange(0, window)) {
            // A drive that refuses a write keeps nothing from there on; this pass proves nothing.
            out.bound = std::max(in.proven, std::min(in.bound, *refusedAt));
            endPass();
            return out;
        }
        step(static_cast<double>(window) / static_cast<double>(block_));
        flush();
        source_.checkIdentity();

        std::optional<std::size_t> firstBad;
        std::int64_t firstBadUnit = 0;
        for (std::size_t i = 0; i < probes.size(); ++i) {
            const std::int64_t at = probes[i];
            std::optional<std::int64_t> bad;
            if (refused[i]) {
                bad = at;
            } else {
                readUnits(at, block_);
                for (std::int64_t unit = 0; unit < block_; unit += kUnitBytes) {
                    const std::int64_t expected = at + unit;
                    const UnitLook seen = lookAt(readBuffer_.get() + unit / 8, expected);
                    // Two offsets that share a place lie a multiple of the real size apart.
                    if (seen.seen == Seen::lower) {
                        out.bound = std::min(out.bound, expected - seen.shown);
                    } else if (seen.seen == Seen::higher) {
                        out.bound = std::min(out.bound, seen.shown - expected);
                    }
                    if (!bad && (seen.seen == Seen::lower || seen.seen == Seen::lost)) {
                        bad = expected;
                    }
                }
            }
            if (bad && !firstBad) {
                firstBad = i;
                firstBadUnit = *bad;
            }
            step(1);
        }
        source_.checkIdentity();

        if (!firstBad) {
            out.proven = std::max(in.proven, last + block_);
        } else {
            const std::int64_t at = probes[*firstBad];
            // The units of the first bad probe before its first bad one are kept, and so is
            // every probe before it; a size the probe would have shown as bad lies past both.
            const std::int64_t kept = firstBadUnit > at ? firstBadUnit
                                      : *firstBad > 0   ? probes[*firstBad - 1] + block_
                                                        : in.proven;
            out.proven = std::max(in.proven, kept);
            out.bound = std::min(out.bound, firstBadUnit);
        }
        // A drive outside every kind above can contradict itself; the proven size stands.
        out.bound = std::max(out.bound, out.proven);
        endPass();
        return out;
    }

    // At least `bytes` written elsewhere than the probes and the window, at distinct offsets
    // where there is room, so that no probe is still in the drive's cache when it is read.
    void writeFiller(const std::vector<std::int64_t>& probes, std::int64_t bytes,
                     std::int64_t window)
    {
        std::int64_t at = window;
        std::size_t next = 0;  // the first probe at or past `at`
        while (bytes > 0) {
            if (at >= total_) {
                at = window;
                next = 0;
                if (at >= total_) {
                    at = 0;  // nowhere else: the window itself, rewritten
                }
            }
            while (next < probes.size() && probes[next] + block_ <= at) {
                ++next;
            }
            if (next < probes.size() && probes[next] <= at) {
                at = probes[next] + block_;
                continue;
            }
            std::int64_t end = std::min({total_, at + bytes, at + kCheckChunkBytes});
            if (next < probes.size()) {
                end = std::min(end, probes[next]);
            }
            end = alignDown(end, sector_);
            if (end <= at) {
                at = alignUp(at + 1, sector_);
                continue;
            }
            writeRange(at, end - at);
            bytes -= end - at;
            at = end;
        }
    }

    // ---- the full check ----

    bool stopRequested() const { return source_.stopRequested && source_.stopRequested(); }

    // Writes the first `target` bytes whole (the whole claimed size, or the proven real size),
    // then reads them back: all but the last stretch first, then, once enough has been written
    // elsewhere that no cache can answer for it, the last. Any unit that is not as written ends
    // what is reported as kept.
    void fullCheck(std::int64_t target, CapacityOutcome& outcome)
    {
        CapacityFinding& finding = outcome.finding;
        const double share = 1.0 - quickShare_;
        const auto fraction = [&](std::int64_t written, std::int64_t readBack) {
            return quickShare_ + share * static_cast<double>(written + readBack) /
                                     static_cast<double>(2 * std::max<std::int64_t>(target, 1));
        };
        outcome.fullStoppedAtBoundary = target < total_;
        std::int64_t written = 0;
        std::int64_t readBack = 0;
        std::optional<std::int64_t> anomaly;
        const auto finish = [&](bool stopped) {
            finding.writtenBytes = written;
            finding.readBackBytes = readBack;
            if (stopped) {
                outcome.stoppedAt = readBack;
            } else {
                finding.full = true;
            }
            if (anomaly) {
                const std::int64_t kept = alignDown(*anomaly, sector_);
                if (kept < finding.realBytes.value_or(total_)) {
                    finding.realBytes = kept;
                }
            }
        };

        phaseStart(0);
        const double writeStart = source_.uptime();
        for (std::int64_t offset = 0; offset < target; offset += kCheckChunkBytes) {
            if (stopRequested()) {
                finish(true);
                return;
            }
            const std::int64_t length = std::min(kCheckChunkBytes, target - offset);
            if (writeRange(offset, length)) {
                anomaly = offset;  // refused: nothing from here on is kept
                break;
            }
            written = offset + length;
            report(fraction(written, 0), written);
        }
        flush();
        finding.writeBytesPerSecond = speed(written, source_.uptime() - writeStart);
        source_.checkIdentity();

        const std::int64_t end = anomaly.value_or(target);
        const std::int64_t tail =
            std::min(alignDown(end / 2, sector_), alignDown(kCheckCacheBytes, sector_));
        double readSeconds = 0;
        std::int64_t readDone = 0;
        phaseStart(0);
        // False when a stop ended the reading; an anomaly ends it too, and is kept.
        const auto readBackRange = [&](std::int64_t from, std::int64_t to) {
            const double began = source_.uptime();
            bool finished = true;
            for (std::int64_t offset = from; offset < to && !anomaly; offset += kCheckChunkBytes) {
                if (stopRequested()) {
                    finished = false;
                    break;
                }
                const std::int64_t length = std::min(kCheckChunkBytes, to - offset);
                readUnits(offset, length);
                for (std::int64_t at = 0; at < length; at += kUnitBytes) {
                    if (lookAt(readBuffer_.get() + at / 8, offset + at).seen != Seen::own) {
                        anomaly = offset + at;
                        break;
                    }
                }
                if (!anomaly && readBack == offset) {
                    readBack = offset + length;
                }
                readDone += length;
                report(fraction(written, readDone), readDone);
            }
            readSeconds += source_.uptime() - began;
            return finished;
        };
        if (!readBackRange(0, end - tail)) {
            finding.readBytesPerSecond = speed(readDone, readSeconds);
            finish(true);
            return;
        }
        // The stretch written last may still sit in the drive's cache: write the cache's worth
        // over the start again (already read back, the same data) before reading it.
        if (tail > 0 && !anomaly) {
            for (std::int64_t rewritten = 0; rewritten < kCheckCacheBytes; rewritten += tail) {
                writeRange(0, tail);
            }
            flush();
            source_.checkIdentity();
            if (!readBackRange(end - tail, end)) {
                finding.readBytesPerSecond = speed(readDone, readSeconds);
                finish(true);
                return;
            }
        }
        finding.readBytesPerSecond = speed(readDone, readSeconds);
        if (anomaly && *anomaly < target) {
            outcome.fullStoppedAtBoundary = false;
        }
        finish(false);
    }

    static std::optional<double> speed(std::int64_t bytes, double seconds)
    {
        if (bytes <= 0 || seconds <= 0) {
            return std::nullopt;
        }
        return static_cast<double>(bytes) / seconds;
    }

    // ---- progress ----

    void phaseStart(std::int64_t bytes)
    {
        lastReportBytes_ = bytes;
        lastReport_ = source_.uptime();
    }

    // The probe's passes: the first takes most of its share, each later one half of what is
    // left (their number depends on the drive).
    void reportPass(double within)
    {
        const double width = passesDone_ == 0 ? 0.7 : (1.0 - passBase_) / 2;
        report(quickShare_ * (passBase_ + width * std::clamp(within, 0.0, 1.0)));
    }

    void endPass()
    {
        passBase_ += passesDone_ == 0 ? 0.7 : (1.0 - passBase_) / 2;
        ++passesDone_;
    }

    void report(double fraction, std::optional<std::int64_t> bytes = std::nullopt)
    {
        const double now = source_.uptime();
        if (now - lastReport_ < kScanReportInterval && fraction < 1.0) {
            return;
        }
        source_.checkIdentity();
        OperationEvent event;
        event.stage = DiskStage::checkingCapacity;
        event.progress = std::clamp(std::max(fraction, lastFraction_), 0.0, 1.0);
        lastFraction_ = *event.progress;
        const double elapsed = now - start_;
        if (fraction > 0 && elapsed >= kScanEstimateDelay) {
            event.etaSeconds = (1 / *event.progress - 1) * elapsed;
        }
        if (bytes && now > lastReport_ && *bytes >= lastReportBytes_) {
            event.bytesPerSecond =
                static_cast<double>(*bytes - lastReportBytes_) / (now - lastReport_);
            lastReportBytes_ = *bytes;
        }
        emit_(event);
        lastReport_ = now;
    }

    const std::int64_t total_;
    const std::int64_t block_;
    const std::int64_t sector_;
    platform::WritableRawDevice& device_;
    const CheckSource& source_;
    const Emit& emit_;
    std::unique_ptr<std::uint64_t, FreeBuffer> buffer_;
    std::unique_ptr<std::uint64_t, FreeBuffer> readBuffer_;
    const std::vector<std::uint64_t> pattern_;
    const std::uint64_t stamp_;
    std::int64_t positions_ = 0;
    double start_ = 0;
    double lastReport_ = 0;
    double lastFraction_ = 0;
    double quickShare_ = 1.0;
    double passBase_ = 0;
    int passesDone_ = 0;
    std::int64_t lastReportBytes_ = 0;
};

std::uint64_t randomTag()
{
    std::uint64_t tag = 0;
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    if (!urandom.read(reinterpret_cast<char*>(&tag), sizeof tag)) {
        tag = std::random_device{}();
        tag = (tag << 32) ^ std::random_device{}();
    }
    return tag;
}

}  // namespace

CapacityOutcome checkSource(std::int64_t total, std::int64_t sectorBytes, bool full,
                            const CheckSource& source, const Emit& emit)
{
    OperationEvent first;
    first.stage = DiskStage::checkingCapacity;
    first.progress = 0.0;
    emit(first);

    const std::int64_t block = std::max<std::int64_t>(kCheckBlockBytes, sectorBytes);
    if (sectorBytes < 1 || block % sectorBytes != 0 || kCheckChunkBytes % block != 0 ||
        total < 2 * kProbeStepBytes || total % sectorBytes != 0) {
        raise(DiskIssue::invalidDevice);
    }
    source.checkIdentity();
    platform::WritableOpen opened = source.open();
    if (!opened.device) {
        source.checkIdentity();
        raise(opened.error == EROFS || opened.error == EACCES ? DiskIssue::writeProtected
              : opened.error == EBUSY                         ? DiskIssue::unmount
                                                              : DiskIssue::checkIncomplete);
    }
    const std::unique_ptr<platform::WritableRawDevice> device = std::move(opened.device);
    if (!device->isRawDevice()) {
        raise(DiskIssue::checkIncomplete);
    }
    // With the disk held: a file system mounted on it (a FUSE driver's included, which holds the
    // device without claiming it) refuses the check before anything is written.
    if (source.assertUnmounted) {
        source.assertUnmounted();
    }
    source.checkIdentity();
    CheckRun run(total / sectorBytes * sectorBytes, block, sectorBytes, *device, source, emit);
    CapacityOutcome outcome = run.run(full);
    source.checkIdentity();
    return outcome;
}

namespace {

// The file system the volume gets on `dataBytes`: the plan's where it fits; with an automatic
// choice, FAT32 where it fits and exFAT otherwise. Absent when none is allowed to fit.
std::optional<FileSystem> volumeFileSystem(const DiskPlan& plan, std::int64_t dataBytes)
{
    const std::int64_t sector = plan.disk.sectorBytes;
    if (plan.autoFileSystem) {
        for (const FileSystem fs : {FileSystem::fat32, FileSystem::exfat}) {
            if (fitsFileSystem(fs, dataBytes, sector)) {
                return fs;
            }
        }
        return std::nullopt;
    }
    if (fitsFileSystem(plan.fileSystem, dataBytes, sector)) {
        return plan.fileSystem;
    }
    return std::nullopt;
}

}  // namespace

DiskResult checkCapacity(const DiskPlan& plan, const Drive& drive, const Emit& emit)
{
    const platform::Platform& system = platform::current();
    bool anyMounted = false;
    for (const Volume& volume : drive.volumes) {
        anyMounted = anyMounted || volume.mountPoint.has_value();
    }
    if (anyMounted) {
        emitStage(emit, DiskStage::unmounting);
        diskutil({"unmountDisk", plan.disk.bsd}, plan.disk, std::nullopt, DiskIssue::unmount);
    }
    plan.validate(DiskCatalog::drive(plan.disk));

    const CheckSource source{
        [&] {
            requireWriter();
            return system.openRawForWriting("/dev/r" + plan.disk.bsd);
        },
        [&] { return system.uptime(); },
        [&] { DiskCatalog::assertIdentity(plan.disk, std::nullopt); },
        standardInputStop(),
        randomTag(),
        // The disk tools know every mount, a FUSE driver's too: asked while the worker holds
        // the disk, before its first write.
        [&] {
            diskutil({"verifyUnmounted", plan.disk.bsd}, plan.disk, std::nullopt,
                     DiskIssue::unmount);
        },
    };
    const CapacityOutcome outcome =
        checkSource(plan.disk.bytes, plan.disk.sectorBytes, plan.full, source, emit);

    // Every window and command line marks the drive from now on, for as long as it stays
    // attached. The mark is a convenience: failing to leave it fails nothing.
    try {
        capacityrecord::record(system.verifiedIDsDirectory(),
                               {plan.disk.bsd, plan.disk.registryID, plan.disk.bytes,
                                outcome.finding.realBytes.value_or(plan.disk.bytes)},
                               outcome.finding.realBytes.has_value(),
                               [&](const capacityrecord::Entry& entry) {
                                   return system.registryID(entry.device) == entry.registryID;
                               });
    } catch (const std::exception&) {
    }

    DiskResult result;
    result.capacity = outcome.finding;
    result.stoppedAt = outcome.stoppedAt;
    result.scanSeconds = outcome.seconds;
    std::vector<std::string> notes;
    if (plan.full && outcome.finding.full && outcome.fullStoppedAtBoundary &&
        outcome.finding.realBytes.value_or(0) > 0) {
        notes.push_back("The full check wrote and read back the " +
                        diskSize(*outcome.finding.realBytes) +
                        " the drive keeps and stopped there: past them it keeps nothing that is "
                        "written, so filling the rest would prove nothing more.");
    }

    // The old volumes are gone now (the probe wrote over their maps): the drive is checked again
    // as the disk it was, with whatever the system still lists on it.
    emitStage(emit, DiskStage::partitioning);
    const Drive now = DiskCatalog::drive(plan.disk);
    DiskPlan layout = plan;
    layout.affectedDevices.clear();
    for (const Volume& volume : now.volumes) {
        layout.affectedDevices.push_back(volume.snapshot());
    }
    std::stable_sort(layout.affectedDevices.begin(), layout.affectedDevices.end(),
                     [](const VolumeSnapshot& a, const VolumeSnapshot& b) { return a.id < b.id; });
    layout.validate(now);

    std::int64_t limit = plan.disk.bytes;
    std::optional<std::string> sizeLimit;
    if (const auto real = outcome.finding.realBytes) {
        // A GPT keeps its copy at the drive's claimed end, which this drive does not have: it
        // would land inside the real part. An MBR lives in the first sector alone.
        if (layout.scheme == PartitionScheme::gpt) {
            layout.scheme = PartitionScheme::mbr;
            notes.push_back(
                "The partition map is MBR: a GPT keeps a copy at the drive's claimed "
                "end, which this drive does not have.");
        }
        limit = *real / kProbeStepBytes * kProbeStepBytes;
        sizeLimit = sizeArgument(limit);
    }
    // What the volume will have: the map's reserve off the size it may use.
    const std::int64_t dataBytes = limit - reserveBytes(layout.scheme, now.gptReserveBytes);
    const std::optional<FileSystem> chosen = volumeFileSystem(layout, dataBytes);
    if (!chosen) {
        // No volume: the finding stands on its own, with what would fit, if anything.
        const FileSystem asked = layout.fileSystem;
        const FileSystem other = asked == FileSystem::fat32 ? FileSystem::exfat : FileSystem::fat32;
        result.capacity->tooSmallFor = asked;
        if (!layout.autoFileSystem && fitsFileSystem(other, dataBytes, plan.disk.sectorBytes)) {
            result.capacity->wouldFit = other;
        }
        if (!notes.empty()) {
            result.notes = notes;
        }
        return result;
    }
    if (*chosen != layout.fileSystem || layout.autoFileSystem) {
        if (*chosen != layout.fileSystem) {
            notes.push_back("The volume is " + std::string(rawValue(*chosen)) + ": the real " +
                            "capacity is too small for " +
                            std::string(rawValue(layout.fileSystem)) + ".");
        }
        layout.fileSystem = *chosen;
    }
    if (layout.cluster) {
        const auto allowed = clusters(layout.fileSystem, dataBytes, layout.disk.sectorBytes);
        if (std::find(allowed.begin(), allowed.end(), *layout.cluster) == allowed.end()) {
            layout.cluster.reset();
            notes.push_back(
                "The chosen allocation unit does not suit the real capacity; the "
                "automatic one was used.");
        }
    }
    std::vector<std::string> erase{"eraseDisk", std::string(rawValue(layout.fileSystem)),
                                   nativeLabel(layout), std::string(rawValue(layout.scheme)),
                                   plan.disk.bsd};
    if (sizeLimit) {
        erase.push_back(*sizeLimit);
    }
    diskutil(erase, plan.disk, std::nullopt, DiskIssue::format);

    const std::optional<VolumeIdentity> target =
        newDataPartition(DiskCatalog::drive(plan.disk), layout.scheme, limit);
    if (!target) {
        raise(DiskIssue::verification);
    }
    layout.validateSettings(target->bytes);
    if (layout.cluster) {
        writeFileSystem(layout, *target, *layout.cluster, emit);
    }
    const DiskResult volume = mountAndVerify(layout, *target, emit);
    result.fileSystem = volume.fileSystem;
    result.usableBytes = volume.usableBytes;
    result.clusterBytes = volume.clusterBytes;
    result.scheme = layout.scheme;
    if (!notes.empty()) {
        result.notes = notes;
    }
    return result;
}

}  // namespace tarnwell::DiskWorker
