#pragma once

// Drives in memory for the capacity check's tests and benchmark: every kind of drive that claims
// more than it keeps, each with or without a cache of what was written last, and a counter of
// the I/O the check asked of it. Header only; links tarnwell_worker.

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "worker/WorkerInternal.h"

namespace tarnwell::DiskWorker::testing {

// What becomes of what is written at or past the real size.
enum class Past {
    keeps,       // nothing: a genuine drive, it keeps all it claims
    wraps,       // lands on offset % real, overwriting the start
    dropsZero,   // lost; reads give zeros
    dropsStale,  // lost; reads give what was there before (bytes of an earlier life)
    fails,       // lost; reads fail with an I/O error
};

inline const char* pastName(Past past)
{
    switch (past) {
        case Past::keeps:
            return "genuine";
        case Past::wraps:
            return "wrap";
        case Past::dropsZero:
            return "drop (zeros)";
        case Past::dropsStale:
            return "drop (stale)";
        case Past::fails:
            return "read error";
    }
    return "?";
}

struct Geometry {
    std::int64_t claimed = 0;
    std::int64_t real = 0;  // what it keeps (== claimed for a genuine drive)
    Past past = Past::keeps;
    // The drive answers reads of the offsets among its last `cacheBytes` written from a cache,
    // with what was written, whatever it kept.
    std::int64_t cacheBytes = 0;
    std::int64_t sectorBytes = 512;
};

// The I/O one check asked of the drive, and its time on a slow stick: 2 ms for every 4 KiB
// written (a random write; longer writes count per 4 KiB as well) and 0.5 ms for every 4 KiB
// read.
struct IoCount {
    std::int64_t writes = 0;  // requests
    std::int64_t reads = 0;
    std::int64_t writtenBlocks = 0;  // 4 KiB each
    std::int64_t readBlocks = 0;
    double modelSeconds() const
    {
        return static_cast<double>(writtenBlocks) * 0.002 +
               static_cast<double>(readBlocks) * 0.0005;
    }
};

// The drive. Storage is sparse and by 512-byte unit: the two words a unit starts with and which
// of a few remembered 496-byte tails follows (every unit the check writes ends in its run's one
// pattern), so a drive of any claimed size costs memory only for what is written to it.
class ModelDrive final : public platform::WritableRawDevice {
public:
    ModelDrive(const Geometry& geometry, IoCount* count) : g_(geometry), count_(count)
    {
        tails_.emplace_back(kTail, std::byte{0});  // tail 0: zeros
    }

    bool isRawDevice() const override { return true; }
    bool disableCache() override { return true; }
    int flush() override { return 0; }

    ssize_t writeAt(const void* buffer, std::size_t length, std::int64_t offset) override
    {
        const auto bytes = static_cast<std::int64_t>(length);
        if (!valid(bytes, offset)) {
            return -EINVAL;
        }
        ++count_->writes;
        count_->writtenBlocks += (bytes + 4095) / 4096;
        const auto* in = static_cast<const std::byte*>(buffer);
        for (std::int64_t done = 0; done < bytes; done += kUnit) {
            const std::int64_t logical = (offset + done) / kUnit;
            const Unit unit = encode(in + done);
            remember(logical, unit);
            if (const auto physical = place(logical)) {
                store_[*physical] = unit;
            }
        }
        return static_cast<ssize_t>(length);
    }

    ssize_t readAt(void* buffer, std::size_t length, std::int64_t offset) override
    {
        const auto bytes = static_cast<std::int64_t>(length);
        if (!valid(bytes, offset)) {
            return -EINVAL;
        }
        ++count_->reads;
        count_->readBlocks += (bytes + 4095) / 4096;
        auto* out = static_cast<std::byte*>(buffer);
        for (std::int64_t done = 0; done < bytes; done += kUnit) {
            const std::int64_t logical = (offset + done) / kUnit;
            if (const auto cached = cache_.find(logical); cached != cache_.end()) {
                decode(cached->second.unit, out + done);
                continue;
            }
            const auto physical = place(logical);
            if (!physical) {
                if (g_.past == Past::fails) {
                    return -EIO;
                }
                if (g_.past == Past::dropsStale) {
                    stale(logical, out + done);
                } else {
                    std::memset(out + done, 0, kUnit);
                }
                continue;
            }
            const auto stored = store_.find(*physical);
            if (stored == store_.end()) {
                std::memset(out + done, 0, kUnit);
            } else {
                decode(stored->second, out + done);
            }
        }
        return static_cast<ssize_t>(length);
    }

private:
    static constexpr std::int64_t kUnit = 512;
    static constexpr std::size_t kTail = 496;

    struct Unit {
        std::uint64_t head[2] = {0, 0};
        std::uint32_t tail = 0;
    };

    bool valid(std::int64_t bytes, std::int64_t offset) const
    {
        return offset >= 0 && bytes > 0 && offset % g_.sectorBytes == 0 &&
               bytes % g_.sectorBytes == 0 && offset + bytes <= g_.claimed;
    }

    // The unit of flash a logical unit lands on; absent past the real size of a drive that
    // does not wrap.
    std::optional<std::int64_t> place(std::int64_t logical) const
    {
        const std::int64_t realUnits = g_.real / kUnit;
        if (g_.past == Past::keeps || logical < realUnits) {
            return logical;
        }
        if (g_.past == Past::wraps) {
            return logical % realUnits;
        }
        return std::nullopt;
    }

    Unit encode(const std::byte* bytes)
    {
        Unit unit;
        std::memcpy(unit.head, bytes, sizeof unit.head);
        const std::byte* tail = bytes + sizeof unit.head;
        for (std::size_t i = 0; i < tails_.size(); ++i) {
            if (std::memcmp(tails_[i].data(), tail, kTail) == 0) {
                unit.tail = static_cast<std::uint32_t>(i);
                return unit;
            }
        }
        tails_.emplace_back(tail, tail + kTail);
        unit.tail = static_cast<std::uint32_t>(tails_.size() - 1);
        return unit;
    }

    void decode(const Unit& unit, std::byte* out) const
    {
        std::memcpy(out, unit.head, sizeof unit.head);
        std::memcpy(out + sizeof unit.head, tails_[unit.tail].data(), kTail);
    }

    // Bytes of an earlier life of the drive: what any earlier writer left, here a mix of the
    // unit's own offset (as a check of another run would have stamped it) and noise.
    void stale(std::int64_t logical, std::byte* out) const
    {
        std::mt19937_64 noise(static_cast<std::uint64_t>(logical) * 0x9e3779b97f4a7c15ULL);
        for (std::int64_t i = 0; i < kUnit; i += 8) {
            const std::uint64_t word = noise();
            std::memcpy(out + i, &word, 8);
        }
        const std::uint64_t offset = static_cast<std::uint64_t>(logical * kUnit);
        std::memcpy(out + 8, &offset, 8);
    }

    void remember(std::int64_t logical, const Unit& unit)
    {
        if (g_.cacheBytes <= 0) {
            return;
        }
        const std::uint64_t serial = ++serial_;
        order_.emplace_back(logical, serial);
        cache_[logical] = Cached{unit, serial};
        while (static_cast<std::int64_t>(order_.size()) * kUnit > g_.cacheBytes) {
            const auto [oldest, when] = order_.front();
            order_.pop_front();
            const auto it = cache_.find(oldest);
            if (it != cache_.end() && it->second.serial == when) {
                cache_.erase(it);
            }
        }
    }

    struct Cached {
        Unit unit;
        std::uint64_t serial = 0;
    };

    Geometry g_;
    IoCount* count_;
    std::vector<std::vector<std::byte>> tails_;
    std::unordered_map<std::int64_t, Unit> store_;
    std::unordered_map<std::int64_t, Cached> cache_;
    std::deque<std::pair<std::int64_t, std::uint64_t>> order_;
    std::uint64_t serial_ = 0;
};

struct ModelRun {
    CapacityOutcome outcome;
    IoCount io;
    std::vector<OperationEvent> events;
};

// Checks a model drive as the worker would (`stopAfterPolls`: the stop line answers true from
// that poll on).
inline ModelRun checkModel(const Geometry& geometry, bool full, std::uint64_t tag,
                           int stopAfterPolls = -1)
{
    ModelRun run;
    double clock = 0;
    int polls = 0;
    const CheckSource source{
        [&] {
            return platform::WritableOpen{std::make_unique<ModelDrive>(geometry, &run.io), 0};
        },
        [&] { return clock += 0.001; },
        [] {},
        [&] { return stopAfterPolls >= 0 && polls++ >= stopAfterPolls; },
        tag,
        {},
    };
    run.outcome = checkSource(geometry.claimed, geometry.sectorBytes, full, source,
                              [&](const OperationEvent& event) { run.events.push_back(event); });
    return run;
}

// How a finding compares with the truth.
struct Verdict {
    bool overReport = false;   // said more than the drive keeps (a genuine verdict included)
    bool miss = false;         // called a drive that keeps less than it claims genuine
    std::int64_t shortBy = 0;  // how far below the real size the reported size lies
};

inline Verdict judge(const Geometry& geometry, const CapacityOutcome& outcome)
{
    Verdict verdict;
    // A sector kept in part is not kept.
    const std::int64_t kept = (geometry.past == Past::keeps ? geometry.claimed : geometry.real) /
                              geometry.sectorBytes * geometry.sectorBytes;
    const std::int64_t reported = outcome.finding.realBytes.value_or(geometry.claimed);
    verdict.overReport = reported > kept;
    verdict.miss = kept < geometry.claimed && !outcome.finding.realBytes;
    verdict.shortBy = std::max<std::int64_t>(0, kept - reported);
    return verdict;
}

// A random geometry of `past`: claimed sizes spread evenly on a log scale over
// [minClaimed, maxClaimed], real sizes any multiple of 512 bytes below the claim (a third of them
// within the claim's top 5 %, where a miss would hide), a cache on every other drive.
inline Geometry randomGeometry(std::mt19937_64& random, Past past, std::int64_t minClaimed,
                               std::int64_t maxClaimed)
{
    Geometry g;
    g.past = past;
    g.sectorBytes = std::uniform_int_distribution<int>(0, 7)(random) == 0 ? 4096 : 512;
    const double low = std::log(static_cast<double>(minClaimed));
    const double high = std::log(static_cast<double>(maxClaimed));
    const double pick = std::uniform_real_distribution<double>(low, high)(random);
    g.claimed = std::max<std::int64_t>(
        minClaimed, static_cast<std::int64_t>(std::exp(pick)) / g.sectorBytes * g.sectorBytes);
    if (past == Past::keeps) {
        g.real = g.claimed;
    } else {
        const std::int64_t units = g.claimed / 512;
        std::int64_t real = 0;
        switch (std::uniform_int_distribution<int>(0, 2)(random)) {
            case 0:  // anywhere
                real = std::uniform_int_distribution<std::int64_t>(1, units - 1)(random);
                break;
            case 1:  // small, on a log scale
                real = static_cast<std::int64_t>(std::exp(std::uniform_real_distribution<double>(
                    0, std::log(static_cast<double>(units - 1)))(random)));
                break;
            default:  // in the top 5 %
                real = std::uniform_int_distribution<std::int64_t>(units - units / 20,
                                                                   units - 1)(random);
                break;
        }
        g.real = std::clamp<std::int64_t>(real, 1, units - 1) * 512;
    }
    if (std::uniform_int_distribution<int>(0, 1)(random) == 1) {
        g.cacheBytes =
            std::uniform_int_distribution<std::int64_t>(1, kCheckCacheBytes / 512)(random) * 512;
    }
    return g;
}

inline std::string describe(const Geometry& g)
{
    return std::string(pastName(g.past)) + " claimed " + std::to_string(g.claimed) + " real " +
           std::to_string(g.real) + " cache " + std::to_string(g.cacheBytes) + " sector " +
           std::to_string(g.sectorBytes);
}

}  // namespace tarnwell::DiskWorker::testing
