// The capacity check's own loop on a block device: the quick probe or the full check, timed.
//
//   tarnwell-check-bench DEVICE quick|full
//
// DEVICE is a block device the linux backend can name (a loop device, as root); it is opened as
// the worker opens it (exclusively, O_DIRECT) and ERASED. Prints one line: the mode, the seconds
// the check took, the bytes it covered, the positions it probed and the real size it found.
// bench/run_check_bench.sh compares it with dd in the same run.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Platform.h"
#include "worker/WorkerInternal.h"

namespace {

using namespace tarnwell;
using Clock = std::chrono::steady_clock;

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

std::int64_t sysfsBytes(const std::string& path)
{
    std::ifstream size("/sys/class/block/" + std::filesystem::path(path).filename().string() +
                       "/size");
    std::int64_t sectors = -1;
    size >> sectors;
    return sectors * 512;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || (std::string(argv[2]) != "quick" && std::string(argv[2]) != "full")) {
        std::fprintf(stderr, "usage: tarnwell-check-bench DEVICE quick|full\n");
        return 2;
    }
    const std::string device = argv[1];
    const bool full = std::string(argv[2]) == "full";
    const std::string raw = backendRawPath(device);
    const std::int64_t total = sysfsBytes(device);
    if (raw.empty() || total <= 0) {
        std::fprintf(stderr, "tarnwell-check-bench: %s is not a block device the backend names\n",
                     device.c_str());
        return 2;
    }
    const std::unique_ptr<platform::Platform> linux = platform::makeLinuxPlatform();
    // The worker also proves the disk's identity at every progress message (twice a second), a
    // few sysfs reads; the loop device here cannot change under the bench.
    const DiskWorker::CheckSource source{
        [&] { return linux->openRawForWriting(raw); },
        [&] { return linux->uptime(); },
        [] {},
        {},
        0x7a11e5cafe5eedULL,
        {},
    };
    try {
        const auto start = Clock::now();
        const DiskWorker::CapacityOutcome outcome =
            DiskWorker::checkSource(total, 512, full, source, [](const OperationEvent&) {});
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("%s %.3f s  %lld bytes  %lld positions  real %lld\n", full ? "full" : "quick",
                    seconds, static_cast<long long>(total),
                    static_cast<long long>(outcome.finding.positions),
                    static_cast<long long>(outcome.finding.realBytes.value_or(-1)));
    } catch (const IssueError& error) {
        std::fprintf(stderr, "tarnwell-check-bench: %s\n", std::string(message(error.issue())).c_str());
        return 1;
    }
    return 0;
}
