// Scan throughput against dd and badblocks: reads the same file or block device with the scan core,
// with `dd bs=1M iflag=direct`, with `badblocks -b 4096 -c 256` (1 MiB reads) and with badblocks'
// defaults (1 KiB blocks, 64 at once), alternating, and prints the throughputs and their ratios.
// badblocks reads with O_DIRECT unless told otherwise, like the other two. As root the page cache
// is dropped before every measured run.
//
//   tarnwell-scan-bench PATH [ROUNDS]
//
// A block device that the linux backend can name (diskN, N its diskseq: a loop device as root)
// is opened exactly as the worker opens it; a regular file is opened with O_DIRECT and read
// with the same positioned reads. The scan is the worker's whole read loop
// (DiskWorker::scanSource) with what surrounds it in the worker: the stop line is polled between
// chunks (standard input is a pipe that never carries anything), and every progress event, with
// its live figures and surface-map regions, is encoded as the worker encodes it and written in
// one write, to /dev/null. The bench checks that the events carried the whole surface map.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "catalog/DiskCatalog.h"
#include "model/Surface.h"
#include "platform/Platform.h"
#include "process/ProcessRunner.h"
#include "worker/WorkerInternal.h"

namespace {

// Counts operator new calls so that the report can show that the read loop allocates nothing
// beyond encoding its progress events, which are counted apart.
std::atomic<long> allocations{0};
std::atomic<long> eventAllocations{0};
thread_local bool encodingEvent = false;

// The allocations that are not the encoding of an event.
long readAllocations()
{
    return allocations.load() - eventAllocations.load();
}

}  // namespace

void* operator new(std::size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (encodingEvent) {
        eventAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

using namespace tarnwell;
using Clock = std::chrono::steady_clock;

class DirectFile final : public platform::RawDevice {
public:
    explicit DirectFile(int fd) : fd_(fd) {}
    ~DirectFile() override { ::close(fd_); }
    bool isRawDevice() const override { return true; }
    bool disableCache() override
    {
        const int flags = ::fcntl(fd_, F_GETFL);
        return flags >= 0 && ::fcntl(fd_, F_SETFL, flags | O_DIRECT) == 0;
    }
    ssize_t readAt(void* buffer, std::size_t length, std::int64_t offset) override
    {
        const ssize_t n = ::pread(fd_, buffer, length, static_cast<off_t>(offset));
        return n >= 0 ? n : -errno;
    }

private:
    int fd_;
};

// Passes reads through and notes the allocation count at the first and after the last read, so
// that what the read loop itself allocates can be told apart from the opening.
class CountingDevice final : public platform::RawDevice {
public:
    CountingDevice(std::unique_ptr<platform::RawDevice> inner, long& atFirst, long& afterLast)
        : inner_(std::move(inner)), atFirst_(atFirst), afterLast_(afterLast)
    {
    }
    bool isRawDevice() const override { return inner_->isRawDevice(); }
    bool disableCache() override { return inner_->disableCache(); }
    ssize_t readAt(void* buffer, std::size_t length, std::int64_t offset) override
    {
        if (!started_) {
            atFirst_ = readAllocations();
            started_ = true;
        }
        const ssize_t n = inner_->readAt(buffer, length, offset);
        afterLast_ = readAllocations();
        return n;
    }

private:
    std::unique_ptr<platform::RawDevice> inner_;
    long& atFirst_;
    long& afterLast_;
    bool started_ = false;
};

// "/dev/rdiskN" for a block device the linux backend can name, else empty.
std::string backendRawPath(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISBLK(info.st_mode)) {
        return {};
    }
    const std::string kernelName = std::filesystem::path(path).filename().string();
    std::ifstream seq("/sys/class/block/" + kernelName + "/diskseq");
    std::string number;
    if (!(seq >> number)) {
        return {};
    }
    return "/dev/rdisk" + number;
}

std::int64_t sizeOf(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const off_t end = ::lseek(fd, 0, SEEK_END);
    ::close(fd);
    return end;
}

struct ScanRun {
    double seconds = 0;
    long messages = 0;
    long allocations = 0;      // the whole scan, opening included
    long loopAllocations = 0;  // from the first read to the last
    double maxMessagesPerSecond = 0;
    long lineBytes = 0;        // the encoded progress lines, newline included
    long regions = 0;          // surface-map regions the events carried
    long figures = 0;          // events with a read speed
    long eventAllocations = 0; // in encoding the events
};

// Where the encoded progress lines go: /dev/null, written as the worker writes standard output.
int sink = -1;

// Empties the page cache, so that no reader finds what another left in memory. Root only; a
// refusal leaves the figures without that guarantee, which the report says.
bool dropCaches()
{
    ::sync();
    const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::write(fd, "3\n", 2) == 2;
    ::close(fd);
    return ok;
}

ScanRun runScan(const std::string& path, std::int64_t total)
{
    const std::unique_ptr<platform::Platform> linux = platform::makeLinuxPlatform();
    const std::string rawPath = backendRawPath(path);
    ScanRun run;
    std::vector<double> times;
    times.reserve(1024);
    long atFirst = 0;
    long afterLast = 0;
    std::optional<DiskIdentity> identity;
    if (!rawPath.empty()) {
        identity.emplace();
        identity->bsd = rawPath.substr(std::string("/dev/r").size());
        const std::optional<std::uint64_t> id = DiskCatalog::registryID(identity->bsd);
        if (!id) {
            std::fprintf(stderr, "the backend does not find %s\n", identity->bsd.c_str());
            std::exit(1);
        }
        identity->registryID = *id;
        identity->bytes = total;
    }
    const DiskWorker::ScanSource source{
        [&]() -> platform::RawOpen {
            platform::RawOpen opened;
            if (!rawPath.empty()) {
                opened = linux->openRaw(rawPath);
            } else if (const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                       fd >= 0) {
                opened.device = std::make_unique<DirectFile>(fd);
            } else {
                opened.error = errno;
            }
            if (opened.device) {
                opened.device =
                    std::make_unique<CountingDevice>(std::move(opened.device), atFirst, afterLast);
            }
            return opened;
        },
        [&] { return linux->uptime(); },
        // The worker's identity check of the disk, at every progress event: only a device the
        // backend names has one.
        [&] {
            if (identity) {
                DiskCatalog::assertIdentity(*identity, std::nullopt);
            }
        },
        DiskWorker::standardInputStop(),
        {},
    };
    const DiskWorker::Emit emit = [&](const OperationEvent& event) {
        ++run.messages;
        if (times.size() < times.capacity()) {
            times.push_back(linux->uptime());
        }
        // What DiskWorker::emit does with the event, to a sink instead of standard output.
        encodingEvent = true;
        std::string line = wire::encode(event);
        line.push_back('\n');
        const bool written =
            ::write(sink, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        run.lineBytes += static_cast<long>(line.size());
        line = std::string();
        encodingEvent = false;
        if (!written) {
            std::fprintf(stderr, "cannot write a progress line\n");
            std::exit(1);
        }
        run.regions += event.regions ? static_cast<long>(event.regions->size()) : 0;
        run.figures += event.bytesPerSecond ? 1 : 0;
    };
    const long before = readAllocations();
    const long encodingBefore = eventAllocations.load();
    const auto start = Clock::now();
    const DiskResult result = DiskWorker::scanSource(total, source, emit);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.allocations = readAllocations() - before;
    run.eventAllocations = eventAllocations.load() - encodingBefore;
    run.loopAllocations = afterLast - atFirst;
    if (result.unreadableBytes != 0 || result.readableBytes != total || result.stoppedAt) {
        std::fprintf(stderr, "scan did not read the whole source\n");
        std::exit(1);
    }
    // The scan measured with its surface map and live figures, as the window receives it.
    const std::int64_t regionBytes = surfaceRegionBytes(total, DiskWorker::kScanChunkBytes);
    const long expectedRegions = static_cast<long>((total + regionBytes - 1) / regionBytes);
    if (run.regions != expectedRegions || run.figures == 0) {
        std::fprintf(stderr, "the scan's events carried %ld of %ld regions and %ld read speeds\n",
                     run.regions, expectedRegions, run.figures);
        std::exit(1);
    }
    // The densest second of messages, the first (progress 0) included; the final message at
    // progress 1 is allowed to follow the previous one at any distance, so it is left out.
    if (!times.empty()) {
        times.pop_back();
    }
    for (std::size_t i = 0; i < times.size(); ++i) {
        const auto end = std::upper_bound(times.begin() + static_cast<long>(i), times.end(),
                                          times[i] + 1.0 - 1e-9);
        run.maxMessagesPerSecond =
            std::max(run.maxMessagesPerSecond,
                     static_cast<double>(end - times.begin() - static_cast<long>(i)));
    }
    return run;
}

// Seconds one run of a reference reader takes; it must succeed and, for badblocks, find nothing.
double runReference(const std::string& tool, const std::vector<std::string>& arguments)
{
    const auto start = Clock::now();
    const ProcessRunner::Output out = ProcessRunner::run(tool, arguments);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (out.status != 0 || !out.data.empty()) {
        std::fprintf(stderr, "%s failed (%d): %s%s\n", tool.c_str(), out.status,
                     out.diagnostic.c_str(), out.data.c_str());
        std::exit(1);
    }
    return seconds;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s PATH [ROUNDS]\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    const int rounds = argc == 3 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::int64_t total = sizeOf(path);
    if (total <= 0) {
        std::fprintf(stderr, "cannot size %s\n", path.c_str());
        return 1;
    }
    const char* badblocks = "/usr/sbin/badblocks";
    sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // The worker's stop line: a pipe whose write end stays open and silent.
    int stopLine[2];
    if (sink < 0 || ::pipe(stopLine) != 0 || ::dup2(stopLine[0], STDIN_FILENO) < 0) {
        std::perror("tarnwell-scan-bench");
        return 1;
    }
    const bool dropped = dropCaches();
    // The backend the worker runs on, for its identity checks.
    platform::install(platform::makeLinuxPlatform());

    // Alternate the readers so that none profits from a warmer device; report the best of each
    // (the run least disturbed by other work on the machine) and the median.
    std::vector<double> dd;
    std::vector<double> scans;
    std::vector<double> blocks4096;
    std::vector<double> blocksDefault;
    ScanRun bestScan{1e300, 0, 0, 0};
    long mostAllocations = 0;
    long mostLoopAllocations = 0;
    double mostMessagesPerSecond = 0;
    // Every measured run starts on an empty page cache (as root).
    const auto cold = [&] {
        if (dropped) {
            dropCaches();
        }
    };
    long lineBytes = 0;
    long mostEventAllocations = 0;
    for (int round = 0; round < rounds; ++round) {
        cold();
        dd.push_back(
            runReference("/usr/bin/dd", {"if=" + path, "of=/dev/null", "bs=1M", "iflag=direct"}));
        cold();
        const ScanRun scan = runScan(path, total);
        lineBytes = std::max(lineBytes, scan.lineBytes);
        mostEventAllocations = std::max(mostEventAllocations, scan.eventAllocations);
        scans.push_back(scan.seconds);
        mostAllocations = std::max(mostAllocations, scan.allocations);
        mostLoopAllocations = std::max(mostLoopAllocations, scan.loopAllocations);
        mostMessagesPerSecond = std::max(mostMessagesPerSecond, scan.maxMessagesPerSecond);
        if (scan.seconds < bestScan.seconds) {
            bestScan = scan;
        }
        cold();
        blocks4096.push_back(runReference(badblocks, {"-b", "4096", "-c", "256", path}));
        cold();
        blocksDefault.push_back(runReference(badblocks, {path}));
    }
    const double mib = static_cast<double>(total) / 1048576.0;
    const auto best = [&](const std::vector<double>& seconds) {
        return mib / *std::min_element(seconds.begin(), seconds.end());
    };
    const auto middle = [&](const std::vector<double>& seconds) { return mib / median(seconds); };
    std::printf("source            %s (%s, %.0f MiB)\n", path.c_str(),
                backendRawPath(path).empty() ? "file, O_DIRECT" : "block device via backend", mib);
    std::printf("rounds            %d (best / median of each, MiB/s), page cache %s\n", rounds,
                dropped ? "dropped before every run" : "NOT dropped (not root)");
    std::printf("scan              %.1f / %.1f\n", best(scans), middle(scans));
    std::printf("dd bs=1M direct   %.1f / %.1f   scan ratio %.3f / %.3f\n", best(dd), middle(dd),
                best(scans) / best(dd), middle(scans) / middle(dd));
    std::printf("badblocks 4096x256 %.1f / %.1f  scan ratio %.3f / %.3f\n", best(blocks4096),
                middle(blocks4096), best(scans) / best(blocks4096),
                middle(scans) / middle(blocks4096));
    std::printf("badblocks default %.1f / %.1f   scan ratio %.3f / %.3f\n", best(blocksDefault),
                middle(blocksDefault), best(scans) / best(blocksDefault),
                middle(scans) / middle(blocksDefault));
    std::printf(
        "progress messages %ld in the best scan, at most %.0f in any second "
        "(the final one at progress 1 aside)\n",
        bestScan.messages, mostMessagesPerSecond);
    std::printf(
        "progress lines    %ld bytes in the largest scan, every surface-map region carried\n",
        lineBytes);
    std::printf(
        "allocations       at most %ld in the read loop (%.0f reads of 1 MiB), "
        "at most %ld per scan with the opening; besides, at most %ld in encoding the events\n",
        mostLoopAllocations, mib, mostAllocations, mostEventAllocations);
    // One line for bench/run.sh: MiB/s best and median of scan, dd, badblocks 4096x256, default.
    std::printf("result %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f\n", best(scans), middle(scans),
                best(dd), middle(dd), best(blocks4096), middle(blocks4096), best(blocksDefault),
                middle(blocksDefault));
    return 0;
}
