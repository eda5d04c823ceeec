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
#include "worker/DiskWorker.h"
#include "worker/WorkerInternal.h"

// The capacity check: whether a drive keeps what is written anywhere across the size it claims.
//
// Every block the check writes is stamped, in each of its 512-byte units, with this run's random
// tag and the unit's own offset. Reading a block back tells one of three things: it is this block;
// it is another block of this run (the drive maps both offsets onto one place: it wraps); or it is
// anything else (zeros, an earlier run's block, a block kept only in part: the write was lost).
//
// The quick probe writes blocks at the start, the end, around every power of two and at random
// offsets, reads them all back, and narrows the boundary down by bisection. It finds the two kinds
// of counterfeit drive that are sold: those that lose what is written past their real size, and
// those that wrap at the size of their flash (a power of two), overwriting their start. Two
// offsets that show each other's blocks lie a multiple of the real size apart, so the smallest such
// distance bounds the real size too; a drive that wraps at another size is found exactly only where
// two probed offsets lie one real size apart. The full check, which writes and reads back every
// block, finds every kind exactly.
namespace tarnwell::DiskWorker {

namespace {

constexpr std::uint64_t kMagic = 0x4b43485043574e54;  // "TNWCPHCK" read as little-endian
constexpr int kRandomPositions = 64;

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

// A block is stamped in every 512 bytes: a word of the magic and this run's tag, the unit's own
// offset, then this run's pattern (random words made once from the tag). Only the stamps change
// from block to block, so the full check fills a chunk with two stores a unit and checks it with
// a compare, at the drive's full speed; and a drive that keeps part of a block (a boundary that is
// not a whole block) shows in the first unit it did not keep.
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

// Lays the pattern into every unit of `count` words; the stamps are written by stampBlock.
void layPattern(std::uint64_t* words, std::size_t count, const std::uint64_t* pattern)
{
    for (std::size_t unit = 0; unit < count; unit += kUnitWords) {
        std::memcpy(words + unit + kStampWords, pattern + kStampWords,
                    (kUnitWords - kStampWords) * sizeof(std::uint64_t));
    }
}

void stampBlock(std::uint64_t* words, std::size_t count, std::uint64_t tag, std::int64_t offset)
{
    for (std::size_t unit = 0; unit < count; unit += kUnitWords) {
        words[unit] = kMagic ^ tag;
        words[unit + 1] = static_cast<std::uint64_t>(offset) + unit * 8;
    }
}

enum class Seen { own, other, lost };

struct Look {
    Seen seen = Seen::lost;
    std::int64_t other = 0;  // the offset whose block was found, for `other`
};

// What a block read back at `offset` holds. A block whose units are all this run's but not its
// own is `other`, named by where its first foreign unit's block would start: a block of this run,
// or, where the drive wraps at a size that is no whole number of blocks, a place between two.
Look look(const std::uint64_t* words, std::size_t count, std::uint64_t tag, std::int64_t offset,
          std::int64_t total, const std::uint64_t* pattern)
{
    std::optional<std::int64_t> other;
    for (std::size_t unit = 0; unit < count; unit += kUnitWords) {
        const auto shown = static_cast<std::int64_t>(words[unit + 1]);
        const std::int64_t expected = offset + static_cast<std::int64_t>(unit * 8);
        if (words[unit] != (kMagic ^ tag) || shown < 0 || shown >= total || shown % 512 != 0 ||
            std::memcmp(words + unit + kStampWords, pattern + kStampWords,
                        (kUnitWords - kStampWords) * sizeof(std::uint64_t)) != 0) {
            return {};  // lost, whole or in part
        }
        if (shown != expected && !other) {
            other = offset + (shown - expected);
        }
    }
    return other ? Look{Seen::other, *other} : Look{Seen::own, 0};
}

// Where the quick probe writes: the first and last block, the blocks on both sides of every power
// of two from 1 MiB, and a random spread; ascending, without repeats.
std::vector<std::int64_t> probePositions(std::int64_t total, std::int64_t block,
                                         std::mt19937_64& random)
{
    const std::int64_t last = (total / block - 1) * block;
    std::vector<std::int64_t> positions{0, last};
    for (std::int64_t power = kProbeStepBytes; power < total; power *= 2) {
        positions.push_back(power - block);
        if (power <= last) {
            positions.push_back(power);
        }
    }
    std::uniform_int_distribution<std::int64_t> anywhere(0, total / block - 1);
    for (int i = 0; i < kRandomPositions; ++i) {
        positions.push_back(anywhere(random) * block);
    }
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    return positions;
}

// Which probed offsets the drive keeps. Offsets whose reads showed each other's blocks share one
// place on the drive; since only the lowest of them can be real (the real part of a counterfeit
// drive is its start), the others are not. An offset whose block was lost is not either.
struct Judgement {
    // The lowest offset not kept, or the smallest distance between two offsets that share a place
    // on the drive, whichever is lower.
    std::optional<std::int64_t> lowestBad;
    std::int64_t lastGood = -1;           // the highest offset below lowestBad proven kept
    std::vector<std::int64_t> intact;     // offsets below lowestBad that still hold their block
};

Judgement judge(const std::vector<std::int64_t>& positions, const std::vector<Look>& looks)
{
    const std::size_t n = positions.size();
    std::vector<std::size_t> parent(n);
    std::iota(parent.begin(), parent.end(), std::size_t{0});
    const auto root = [&](std::size_t i) {
        while (parent[i] != i) {
            i = parent[i] = parent[parent[i]];
        }
        return i;
    };
    std::vector<bool> bad(n, false);
    std::optional<std::int64_t> distance;
    for (std::size_t i = 0; i < n; ++i) {
        if (looks[i].seen == Seen::lost) {
            bad[i] = true;
        } else if (looks[i].seen == Seen::other) {
            const auto it = std::lower_bound(positions.begin(), positions.end(), looks[i].other);
            if (it == positions.end() || *it != looks[i].other) {
                // Part of a block written further up, landed between two probed blocks: the
                // distance is a multiple of the real size. Showing a block from further down, the
                // offset itself is not kept.
                if (looks[i].other > positions[i]) {
                    const std::int64_t apart = looks[i].other - positions[i];
                    distance = std::min(distance.value_or(apart), apart);
                } else {
                    bad[i] = true;
                }
                continue;
            }
            const std::size_t j = static_cast<std::size_t>(it - positions.begin());
            const std::int64_t apart = positions[std::max(i, j)] - positions[std::min(i, j)];
            distance = std::min(distance.value_or(apart), apart);
            // The lower index is the lower offset; roots stay the lowest member.
            const std::size_t a = root(i);
            const std::size_t b = root(j);
            parent[std::max(a, b)] = std::min(a, b);
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (root(i) != i) {
            bad[i] = true;
        }
    }
    Judgement verdict;
    for (std::size_t i = 0; i < n; ++i) {
        if (bad[i] || (distance && positions[i] >= *distance)) {
            verdict.lowestBad = bad[i] ? positions[i] : *distance;
            if (distance) {
                verdict.lowestBad = std::min(*verdict.lowestBad, *distance);
            }
            break;
        }
        verdict.lastGood = positions[i];
        if (looks[i].seen == Seen::own) {
            verdict.intact.push_back(positions[i]);
        }
    }
    return verdict;
}

class CheckRun {
public:
    CheckRun(std::int64_t total, std::int64_t block, platform::WritableRawDevice& device,
             const CheckSource& source, const Emit& emit)
        : total_(total), block_(block), device_(device), source_(source), emit_(emit),
          blockWords_(static_cast<std::size_t>(block / 8)),
          buffer_(static_cast<std::uint64_t*>(
              std::aligned_alloc(kScanBufferAlignment, static_cast<std::size_t>(kCheckChunkBytes)))),
          pattern_(runPattern(source.tag))
    {
        if (!buffer_) {
            raise(DiskIssue::checkIncomplete);
        }
    }

    CapacityOutcome run(bool full)
    {
        start_ = lastReport_ = source_.uptime();
        quickEnd_ = full ? 0.05 : 1.0;
        CapacityOutcome outcome;
        std::int64_t bad = total_;
        outcome.finding.positions = quickProbe(outcome.finding.realBytes, bad);
        if (full) {
            // A step past the first offset the probe found not kept: far enough for a drive that
            // wraps to overwrite its start, so that the exact boundary shows.
            const FullCheck checked = fullCheck(std::min(total_, bad + kProbeStepBytes));
            if (checked.realBytes) {
                outcome.finding.realBytes = checked.realBytes;
            }
            if (checked.stoppedAt) {
                outcome.stoppedAt = checked.stoppedAt;
            } else {
                outcome.finding.full = true;
            }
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
        return whole(length, [&] {
            return device_.readAt(data, static_cast<std::size_t>(length), offset);
        });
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

    // ---- the quick probe ----

    bool writeBlock(std::int64_t offset)
    {
        layPattern(buffer_.get(), blockWords_, pattern_.data());
        stampBlock(buffer_.get(), blockWords_, source_.tag, offset);
        return write(buffer_.get(), block_, offset);
    }

    Look readBlock(std::int64_t offset)
    {
        if (!read(buffer_.get(), block_, offset)) {
            return {};
        }
        return look(buffer_.get(), blockWords_, source_.tag, offset, total_, pattern_.data());
    }

    // Returns how many offsets were probed; sets `realBytes` when the drive keeps less than it
    // claims, and `notKept` to the lowest offset found not kept (the claimed size otherwise).
    std::int64_t quickProbe(std::optional<std::int64_t>& realBytes, std::int64_t& notKept)
    {
        std::mt19937_64 random(source_.tag);
        std::vector<std::int64_t> positions = probePositions(total_, block_, random);
        const double steps = static_cast<double>(positions.size()) * 2;
        double done = 0;
        std::vector<bool> refused(positions.size(), false);
        for (std::size_t i = 0; i < positions.size(); ++i) {
            refused[i] = !writeBlock(positions[i]);
            report(quickEnd_ * 0.9 * ++done / steps);
        }
        flush();
        std::vector<Look> looks(positions.size());
        for (std::size_t i = 0; i < positions.size(); ++i) {
            looks[i] = refused[i] ? Look{} : readBlock(positions[i]);
            report(quickEnd_ * 0.9 * ++done / steps);
        }
        source_.checkIdentity();
        const Judgement verdict = judge(positions, looks);
        std::int64_t probed = static_cast<std::int64_t>(positions.size());
        if (!verdict.lowestBad) {
            return probed;
        }
        // Everything below `kept` was proven; `bad` was not. Halve the gap until it is one step.
        std::int64_t kept = verdict.lastGood + block_;
        std::int64_t bad = *verdict.lowestBad;
        std::vector<std::int64_t> references = verdict.intact;
        const double gapSteps = std::max(1.0, std::log2(static_cast<double>(bad - kept + 1) /
                                                        static_cast<double>(kProbeStepBytes)));
        double bisected = 0;
        while (bad - kept > kProbeStepBytes) {
            const std::int64_t middle = kept + (bad - kept) / 2 / block_ * block_;
            ++probed;
            if (keeps(middle, references)) {
                kept = middle + block_;
                references.push_back(middle);
            } else {
                bad = middle;
            }
            report(quickEnd_ * (0.9 + 0.1 * std::min(1.0, ++bisected / gapSteps)));
        }
        source_.checkIdentity();
        realBytes = kept;
        notKept = bad;
        return probed;
    }

    // Whether the drive keeps a block at `offset` without disturbing the blocks already proven.
    bool keeps(std::int64_t offset, const std::vector<std::int64_t>& references)
    {
        if (!writeBlock(offset)) {
            return false;
        }
        flush();
        // The references first, so that a cache in the drive has had other reads since.
        for (const std::int64_t reference : references) {
            if (readBlock(reference).seen != Seen::own) {
                return false;
            }
        }
        return readBlock(offset).seen == Seen::own;
    }

    // ---- the full check ----

    struct FullCheck {
        std::optional<std::int64_t> realBytes;
        std::optional<std::int64_t> stoppedAt;
    };

    // The chunk's units already hold the pattern (layPattern before the writing starts); only
    // the stamps change.
    void stampChunk(std::int64_t offset, std::int64_t length)
    {
        stampBlock(buffer_.get(), static_cast<std::size_t>(length / 8), source_.tag, offset);
    }

    bool stopRequested() const { return source_.stopRequested && source_.stopRequested(); }

    // Writes [0, limit) in chunks, then reads it back. A drive that wraps shows, at some offset,
    // the block of an offset one real size above it (the smallest such distance is that size); a
    // drive that loses writes shows no block at all from its real size on.
    FullCheck fullCheck(std::int64_t limit)
    {
        FullCheck checked;
        std::int64_t end = limit;
        const double half = (1.0 - quickEnd_) / 2;
        phaseStart(0);
        layPattern(buffer_.get(), static_cast<std::size_t>(kCheckChunkBytes / 8), pattern_.data());
        for (std::int64_t offset = 0; offset < end; offset += kCheckChunkBytes) {
            if (stopRequested()) {
                checked.stoppedAt = 0;
                return checked;
            }
            const std::int64_t length = std::min(kCheckChunkBytes, end - offset);
            stampChunk(offset, length);
            if (!write(buffer_.get(), length, offset)) {
                end = offset;  // nothing from here on is kept
                checked.realBytes = offset;
                break;
            }
            report(quickEnd_ + half * static_cast<double>(offset + length) /
                                   static_cast<double>(limit),
                   offset + length);
        }
        flush();
        source_.checkIdentity();
        phaseStart(0);
        std::int64_t lost = std::numeric_limits<std::int64_t>::max();
        std::int64_t distance = std::numeric_limits<std::int64_t>::max();
        for (std::int64_t offset = 0; offset < end; offset += kCheckChunkBytes) {
            if (stopRequested()) {
                checked.stoppedAt = offset;
                break;
            }
            const std::int64_t length = std::min(kCheckChunkBytes, end - offset);
            if (!read(buffer_.get(), length, offset)) {
                lost = std::min(lost, offset);
                break;
            }
            // Unit by unit: a drive that wraps at a size that is no whole number of blocks
            // overwrites parts of two blocks at once, and each unit still says whose it is.
            const std::uint64_t stamp = kMagic ^ source_.tag;
            for (std::int64_t at = 0; at < length; at += kUnitWords * 8) {
                const std::uint64_t* unit = buffer_.get() + at / 8;
                const std::int64_t expected = offset + at;
                const auto shown = static_cast<std::int64_t>(unit[1]);
                const bool ours =
                    unit[0] == stamp && shown >= 0 && shown < total_ &&
                    shown % static_cast<std::int64_t>(kUnitWords * 8) == 0 &&
                    std::memcmp(unit + kStampWords, pattern_.data() + kStampWords,
                                (kUnitWords - kStampWords) * sizeof(std::uint64_t)) == 0;
                if (!ours || shown < expected) {
                    lost = std::min(lost, expected);  // not kept, or kept elsewhere
                } else if (shown > expected) {
                    distance = std::min(distance, shown - expected);
                }
            }
            report(quickEnd_ + half + half * static_cast<double>(offset + length) /
                                          static_cast<double>(limit),
                   offset + length);
        }
        source_.checkIdentity();
        const std::int64_t real = std::min(lost, distance) / block_ * block_;
        if (real < limit && (!checked.realBytes || real < *checked.realBytes)) {
            checked.realBytes = real;
        }
        return checked;
    }

    // ---- progress ----

    void phaseStart(std::int64_t bytes)
    {
        lastReportBytes_ = bytes;
        lastReport_ = source_.uptime();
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
        event.progress = std::clamp(fraction, 0.0, 1.0);
        const double elapsed = now - start_;
        if (fraction > 0 && elapsed >= kScanEstimateDelay) {
            event.etaSeconds = (1 / fraction - 1) * elapsed;
        }
        if (bytes && now > lastReport_) {
            event.bytesPerSecond =
                static_cast<double>(*bytes - lastReportBytes_) / (now - lastReport_);
            lastReportBytes_ = *bytes;
        }
        emit_(event);
        lastReport_ = now;
    }

    const std::int64_t total_;
    const std::int64_t block_;
    platform::WritableRawDevice& device_;
    const CheckSource& source_;
    const Emit& emit_;
    const std::size_t blockWords_;
    std::unique_ptr<std::uint64_t, FreeBuffer> buffer_;
    const std::vector<std::uint64_t> pattern_;
    double start_ = 0;
    double lastReport_ = 0;
    double quickEnd_ = 1.0;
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
              : opened.error == EBUSY                       ? DiskIssue::unmount
                                                            : DiskIssue::checkIncomplete);
    }
    const std::unique_ptr<platform::WritableRawDevice> device = std::move(opened.device);
    if (!device->isRawDevice()) {
        raise(DiskIssue::checkIncomplete);
    }
    source.checkIdentity();
    // The blocks cover whole sectors; a last part shorter than a block is left out of the probe
    // but not of the full check, which ends on the disk's last sector.
    CheckRun run(total / sectorBytes * sectorBytes, block, *device, source, emit);
    CapacityOutcome outcome = run.run(full);
    source.checkIdentity();
    return outcome;
}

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
    };
    const CapacityOutcome outcome =
        checkSource(plan.disk.bytes, plan.disk.sectorBytes, plan.full, source, emit);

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

    std::vector<std::string> notes;
    std::vector<std::string> erase{"eraseDisk", std::string(rawValue(plan.fileSystem)), "",
                                   std::string(rawValue(plan.scheme)), plan.disk.bsd};
    std::int64_t limit = plan.disk.bytes;
    if (const auto real = outcome.finding.realBytes) {
        // A GPT keeps its copy at the drive's claimed end, which this drive does not have: it
        // would land inside the real part. An MBR lives in the first sector alone.
        if (layout.scheme == PartitionScheme::gpt) {
            layout.scheme = PartitionScheme::mbr;
            notes.push_back("The partition map is MBR: a GPT keeps a copy at the drive's claimed "
                            "end, which this drive does not have.");
        }
        limit = *real / kProbeStepBytes * kProbeStepBytes;
        erase[3] = std::string(rawValue(layout.scheme));
        erase.push_back(sizeArgument(limit));
    }
    if (layout.cluster) {
        const auto allowed = clusters(layout.fileSystem, limit - kMbrReserveBytes,
                                      layout.disk.sectorBytes);
        if (std::find(allowed.begin(), allowed.end(), *layout.cluster) == allowed.end()) {
            layout.cluster.reset();
            notes.push_back("The chosen allocation unit does not suit the real capacity; the "
                            "automatic one was used.");
        }
    }
    erase[2] = nativeLabel(layout);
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
    DiskResult result = mountAndVerify(layout, *target, emit);
    result.scheme = layout.scheme;
    result.capacity = outcome.finding;
    result.stoppedAt = outcome.stoppedAt;
    result.scanSeconds = outcome.seconds;
    if (!notes.empty()) {
        result.notes = notes;
    }
    return result;
}

}  // namespace tarnwell::DiskWorker
