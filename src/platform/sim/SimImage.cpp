/*
 * Keeps a drive's bytes in two forms: raw data in the sparse image, and records of self-numbered
 * units in memory, saved to a JSON file. write() tries asRun() first; a match goes to insert(),
 * anything else is written raw once cut() has taken the touched units out of the records. read()
 * fetches the image's bytes and lays the records over them, so a record left in place would hide
 * raw data written under it. cut() and insert() set dirty_, which makes flush() or the destructor
 * call save().
 */
#include "platform/sim/SimImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

namespace tarnwell::sim {

namespace {

using nlohmann::json;

constexpr std::string_view kFormat = "tarnwell-image-runs";
// load() treats a file with another format or version as holding no records, so raising this
// number drops the runs already saved, and their places then read as the holes they are in the
// image.
constexpr int kVersion = 1;

// Rounds down to a unit boundary for positions from 0 up: 10'000 gives 19 * 512 = 9728.
std::int64_t unitFloor(std::int64_t at)
{
    return at / ImageStore::kUnitBytes * ImageStore::kUnitBytes;
}

// Rounds up, leaving a boundary where it is: 11'000 gives 11'264, and 11'264 stays 11'264.
std::int64_t unitCeil(std::int64_t at)
{
    return unitFloor(at + ImageStore::kUnitBytes - 1);
}

// The whole of one unit of a run, as it reads.
void fillUnit(char* unit, const ImageStore::Pattern& pattern, std::uint64_t position,
              std::uint64_t delta)
{
    ImageStore::Pattern words = pattern;
    words[1] = position + delta;
    std::memcpy(unit, words.data(), ImageStore::kUnitBytes);
}

// The image's identity, so that records made for an image that has since been replaced (a drive
// swapped in the world) are never read against the new one.
std::pair<std::uint64_t, std::uint64_t> identityOf(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return {0, 0};
    }
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace

ImageStore::ImageStore(int fd, std::filesystem::path records, std::int64_t storedLimit)
    : fd_(fd), records_(std::move(records)), storedLimit_(storedLimit)
{
    load();
}

ImageStore::~ImageStore()
{
    // save() reads the image's identity through fd_, so the owner must close the descriptor only
    // after this object is gone, as SimRawDevice does by resetting its store first.
    if (dirty_) {
        save();
    }
}

std::optional<std::pair<ImageStore::Run, ImageStore::Pattern>> ImageStore::asRun(
    const char* data, std::int64_t length, std::int64_t at) const
{
    // One unit alone is no run: every unit would count as one (a boot sector, the last piece of
    // an image), and a record costs more than the unit it replaces.
    if (length < 2 * kUnitBytes || length % kUnitBytes != 0 || at < 0 || at % kUnitBytes != 0) {
        return std::nullopt;
    }
    Pattern first;
    std::memcpy(first.data(), data, kUnitBytes);
    // Unsigned on purpose, since the stored word may be smaller than the position. A first unit
    // that says 0 but lands at 4096 gives 2^64 - 4096, and adding 4096 wraps back to 0.
    const std::uint64_t delta = first[1] - static_cast<std::uint64_t>(at);
    for (std::int64_t offset = kUnitBytes; offset < length; offset += kUnitBytes) {
        const char* unit = data + offset;
        std::uint64_t counter = 0;
        std::memcpy(&counter, unit + 8, 8);
        // The three tests together cover the whole unit: word 1 must count on from the first unit,
        // and the 8 bytes before it and the 496 after it must equal the first unit's.
        if (counter != static_cast<std::uint64_t>(at + offset) + delta ||
            std::memcmp(unit, data, 8) != 0 ||
            std::memcmp(unit + 16, data + 16, kUnitBytes - 16) != 0) {
            return std::nullopt;
        }
    }
    // Word 1 is cleared so that insert() finds equal patterns equal wherever their runs begin. The
    // index 0 in the Run is a placeholder that insert() replaces.
    first[1] = 0;
    return std::pair(Run{at, at + length, delta, 0}, first);
}

// Takes [start, end) out of the records; both callers pass unit boundaries, so what remains is
// whole units. A remainder keeps its delta and pattern unchanged, because delta is relative to the
// position in the image and not to the start of the run.
void ImageStore::cut(std::int64_t start, std::int64_t end)
{
    std::vector<Run> kept;
    // A cut inside a single run leaves two pieces, so the list can grow by one at most.
    kept.reserve(runs_.size() + 1);
    for (const Run& run : runs_) {
        if (run.end <= start || run.start >= end) {
            kept.push_back(run);
            continue;
        }
        if (run.start < start) {
            kept.push_back(Run{run.start, start, run.delta, run.pattern});
        }
        if (run.end > end) {
            kept.push_back(Run{end, run.end, run.delta, run.pattern});
        }
        dirty_ = true;
    }
    runs_ = std::move(kept);
}

void ImageStore::insert(Run run, const Pattern& pattern)
{
    // Must come first: with the range emptied, the new run overlaps nothing, and the search by
    // start alone finds its place in the sorted list.
    cut(run.start, run.end);
    const auto known = std::find(patterns_.begin(), patterns_.end(), pattern);
    run.pattern = static_cast<std::size_t>(known - patterns_.begin());
    if (known == patterns_.end()) {
        patterns_.push_back(pattern);
    }
    auto at = std::lower_bound(runs_.begin(), runs_.end(), run,
                               [](const Run& a, const Run& b) { return a.start < b.start; });
    // One record for a run that continues its neighbour: the same pattern and counting on.
    if (at != runs_.begin()) {
        Run& before = *(at - 1);
        if (before.end == run.start && before.delta == run.delta && before.pattern == run.pattern) {
            // The start is copied before the erase, which ends the life of what `before` refers
            // to. Chunks written at 0 and then at 4 MiB thus end as one run from 0 to 8 MiB.
            run.start = before.start;
            at = runs_.erase(at - 1);
        }
    }
    if (at != runs_.end() && at->start == run.end && at->delta == run.delta &&
        at->pattern == run.pattern) {
        run.end = at->end;
        at = runs_.erase(at);
    }
    runs_.insert(at, run);
    dirty_ = true;
}

ssize_t ImageStore::write(const char* data, std::int64_t length, std::int64_t at)
{
    if (length <= 0) {
        return 0;
    }
    if (auto run = asRun(data, length, at)) {
        insert(run->first, run->second);
        // What the image held there is superseded: its blocks go back to the host.
        ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, length);
        return static_cast<ssize_t>(length);
    }
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        return -errno;
    }
    // st_blocks counts 512-byte blocks in use, so holes cost nothing. The new length counts in
    // full, even where it overwrites blocks already in use.
    if (static_cast<std::int64_t>(info.st_blocks) * 512 + length > storedLimit_) {
        return -ENOSPC;
    }
    // A unit of a run that this write covers only in part keeps the rest of its bytes: they go
    // into the image before the unit leaves the run.
    for (const std::int64_t edge : {unitFloor(at), unitFloor(at + length - 1)}) {
        for (const Run& run : runs_) {
            if (run.start <= edge && edge < run.end) {
                char unit[kUnitBytes];
                fillUnit(unit, patterns_[run.pattern], static_cast<std::uint64_t>(edge), run.delta);
                if (::pwrite(fd_, unit, kUnitBytes, edge) != kUnitBytes) {
                    return -(errno != 0 ? errno : EIO);
                }
            }
        }
    }
    // In the same example this removes [9728, 11'264), and a run over [0, 65'536) becomes two.
    cut(unitFloor(at), unitCeil(at + length));
    std::int64_t done = 0;
    while (done < length) {
        const ssize_t n = ::pwrite(fd_, data + done, static_cast<std::size_t>(length - done),
                                   at + done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // An error after some bytes went through is reported as a short count; the caller gets
            // the errno only when nothing was written.
            return done > 0 ? static_cast<ssize_t>(done) : -errno;
        }
        done += n;
    }
    return static_cast<ssize_t>(done);
}

ssize_t ImageStore::read(char* data, std::int64_t length, std::int64_t at)
{
    std::int64_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd_, data + done, static_cast<std::size_t>(length - done),
                                  at + done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -errno;
        }
        if (n == 0) {
            break;
        }
        done += n;
    }
    // Records apply only to bytes the image really delivered, so a read past its end stays short
    // even if a run reaches further.
    const std::int64_t end = at + done;
    for (const Run& run : runs_) {
        if (run.end <= at || run.start >= end) {
            continue;
        }
        for (std::int64_t unit = std::max(unitFloor(at), run.start); unit < std::min(end, run.end);
             unit += kUnitBytes) {
            char bytes[kUnitBytes];
            fillUnit(bytes, patterns_[run.pattern], static_cast<std::uint64_t>(unit), run.delta);
            const std::int64_t from = std::max(unit, at);
            const std::int64_t to = std::min(unit + kUnitBytes, end);
            // Copies the part of the unit that was asked for. For 100 bytes at 1000, the unit at
            // 512 gives its last 24 bytes and the unit at 1024 its first 76.
            std::memcpy(data + (from - at), bytes + (from - unit), static_cast<std::size_t>(to - from));
        }
    }
    return static_cast<ssize_t>(done);
}

int ImageStore::flush()
{
    if (dirty_) {
        if (const int error = save(); error != 0) {
            return error;
        }
    }
    return ::fdatasync(fd_) == 0 ? 0 : -errno;
}

void ImageStore::load()
{
    std::ifstream file(records_);
    if (!file) {
        return;
    }
    // Without exceptions, text that is not JSON yields a discarded value, which fails the
    // is_object() test below.
    const json j = json::parse(file, nullptr, false);
    try {
        const auto [device, inode] = identityOf(fd_);
        if (!j.is_object() || j.value("format", std::string()) != kFormat ||
            j.value("version", 0) != kVersion || j.at("device").get<std::uint64_t>() != device ||
            j.at("inode").get<std::uint64_t>() != inode) {
            return;  // another image's, or not ours: the image alone tells what the drive holds
        }
        // Both lists are built aside and moved in only when the whole file has passed, so a bad
        // entry or a JSON exception leaves the store with no records instead of some of them.
        std::vector<Pattern> patterns;
        for (const json& p : j.at("patterns")) {
            Pattern pattern{};
            if (!p.is_array() || p.size() != kUnitWords) {
                return;
            }
            for (std::size_t i = 0; i < kUnitWords; ++i) {
                pattern[i] = p[i].get<std::uint64_t>();
            }
            patterns.push_back(pattern);
        }
        std::vector<Run> runs;
        for (const json& r : j.at("runs")) {
            Run run{r.at(0).get<std::int64_t>(), r.at(1).get<std::int64_t>(),
                    r.at(2).get<std::uint64_t>(), r.at(3).get<std::size_t>()};
            // Keeps what the rest of the class relies on: pattern indices that exist, and runs
            // that are not empty, are sorted and do not overlap.
            if (run.pattern >= patterns.size() || run.start >= run.end ||
                (!runs.empty() && runs.back().end > run.start)) {
                return;
            }
            runs.push_back(run);
        }
        patterns_ = std::move(patterns);
        runs_ = std::move(runs);
    } catch (const json::exception&) {
    }
}

int ImageStore::save()
{
    // Only the patterns still in use are kept.
    std::vector<Pattern> used;
    std::vector<Run> runs = runs_;
    for (Run& run : runs) {
        const Pattern& pattern = patterns_[run.pattern];
        const auto known = std::find(used.begin(), used.end(), pattern);
        // Renumbers by first use: if only pattern 1 of two is still referenced, it becomes 0. The
        // indices in memory change too, so patterns_ and runs_ are replaced together.
        run.pattern = static_cast<std::size_t>(known - used.begin());
        if (known == used.end()) {
            used.push_back(pattern);
        }
    }
    patterns_ = used;
    runs_ = runs;
    dirty_ = false;
    std::error_code error;
    // A missing file loads as no records, so an empty list needs none, and an old file left behind
    // would bring cut runs back.
    if (runs_.empty()) {
        std::filesystem::remove(records_, error);
        return 0;
    }
    const auto [device, inode] = identityOf(fd_);
    json j = {{"format", kFormat}, {"version", kVersion}, {"device", device}, {"inode", inode}};
    json patterns = json::array();
    for (const Pattern& pattern : patterns_) {
        patterns.push_back(pattern);
    }
    json list = json::array();
    for (const Run& run : runs_) {
        // load() reads these four by position, so their order must match there.
        list.push_back({run.start, run.end, run.delta, run.pattern});
    }
    j["patterns"] = std::move(patterns);
    j["runs"] = std::move(list);
    // Replaced whole: a reader never sees half a file.
    const std::filesystem::path temp = records_.string() + ".tmp";
    {
        // The temporary file lies beside the records, so the rename stays within one folder, and
        // the block closes the stream before that.
        std::ofstream out(temp, std::ios::trunc);
        out << j.dump();
        if (!out.flush()) {
            return -EIO;
        }
    }
    std::filesystem::rename(temp, records_, error);
    return error ? -error.value() : 0;
}

}  // namespace tarnwell::sim
