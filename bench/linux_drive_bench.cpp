// Times the catalog's listing and a read scan through the real worker on this machine's drives.
//
//   tarnwell-linux-bench list ROUNDS        median wall time of DiskCatalog::list(), in ms
//   tarnwell-linux-bench scan DISK WORKER   wall time of a scan of DISK by the worker executable
//
// Run as root on a build configured with -DTARNWELL_TOOLS_IN_BUILD_TREE=ON
// (bench/run_linux_bench.sh does all of it).

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double elapsed = seconds(start);
    const std::string last = output.substr(output.rfind('\n', output.size() - 2) + 1);
    const DiskResult result = wire::decodeEvent(last).result.value_or(DiskResult{});
    const double bytes = static_cast<double>(result.readableBytes.value_or(0));
    std::printf("worker scan: %.0f bytes in %.2f s, %.1f MB/s\n", bytes, elapsed,
                bytes / elapsed / 1e6);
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
