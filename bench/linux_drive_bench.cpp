// Times the catalog's listing and a read scan through the real worker on this machine's drives.
//
//   tarnwell-linux-bench list ROUNDS        median wall time of DiskCatalog::list(), in ms
//   tarnwell-linux-bench scan DISK WORKER   a scan of DISK by the worker executable, timed in parts
//
// The scan's parts are told apart by the worker's own events, stamped as each line arrives:
// "start-up" runs from starting the process to its first "Reading physical drive" event (process
// start, privilege check, plan, lock, the drive's fresh inspection and raw-access check); "read"
// from that event to the result line (the identity checks around opening the device, and the
// reads); "total" to the process's end. The drive list that finds DISK is taken before any clock starts.
//
// Run as root on a build configured with -DTARNWELL_TOOLS_IN_BUILD_TREE=ON
// (bench/run_linux_bench.sh does all of it).

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "catalog/DiskCatalog.h"
#include "model/Models.h"

using namespace tarnwell;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

int list(int rounds)
{
    std::vector<double> times;
    std::size_t drives = 0;
    std::size_t volumes = 0;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        const std::vector<Drive> listed = DiskCatalog::list();
        times.push_back(seconds(start) * 1000);
        drives = listed.size();
        volumes = 0;
        for (const Drive& d : listed) {
            volumes += d.volumes.size();
        }
    }
    std::sort(times.begin(), times.end());
    std::printf("list: %zu drives, %zu volumes, median %.1f ms (min %.1f, max %.1f) over %d\n",
                drives, volumes, times[times.size() / 2], times.front(), times.back(), rounds);
    return 0;
}

int scan(const std::string& disk, const std::string& worker)
{
    DiskPlan plan;
    bool found = false;
    for (const Drive& d : DiskCatalog::list()) {
        if (d.identity.bsd == disk) {
            plan.disk = d.identity;
            found = true;
        }
    }
    if (!found) {
        std::fprintf(stderr, "%s is not listed\n", disk.c_str());
        return 1;
    }
    plan.action = DiskAction::scan;
    std::string argument = wire::base64Encode(wire::encode(plan));
    std::string flag = "--disk-worker";
    std::string program = worker;
    char* argv[] = {program.data(), flag.data(), argument.data(), nullptr};
    char path[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
    char* envp[] = {path, nullptr};
    int out[2];
    if (::pipe(out) != 0) {
        return 1;
    }
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::execve(program.c_str(), argv, envp);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string pending;
    std::string last;
    std::optional<double> reading;  // seconds from the start to the first scanning event
    std::optional<double> resulted;  // seconds from the start to the result line
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        const double now = seconds(start);
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            const OperationEvent event = wire::decodeEvent(line);
            if (!reading && event.stage == DiskStage::scanning) {
                reading = now;
            }
            if (event.result || event.issue) {
                resulted = now;
                last = line;
            }
        }
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double total = seconds(start);
    const DiskResult result = wire::decodeEvent(last).result.value_or(DiskResult{});
    if (!reading || !resulted || !result.readableBytes) {
        std::fprintf(stderr, "the worker gave no scan result: %s\n", last.c_str());
        return 1;
    }
    const double bytes = static_cast<double>(*result.readableBytes);
    const double read = *resulted - *reading;
    std::printf("worker scan: %.0f bytes; start-up %.3f s, read %.3f s (%.1f MiB/s), "
                "total %.3f s\n",
                bytes, *reading, read, bytes / read / 1048576.0, total);
    return result.readableBytes ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "list") {
        return list(std::max(1, std::stoi(args[1])));
    }
    if (args.size() == 3 && args[0] == "scan") {
        return scan(args[1], args[2]);
    }
    std::fputs("usage: tarnwell-linux-bench list ROUNDS | scan DISK WORKER\n", stderr);
    return 1;
}
