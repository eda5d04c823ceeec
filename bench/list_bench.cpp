// Drive listing on a simulated world against the bare cost of starting the stand-in disk tool as
// many times as the listing ran it.
//
//   tarnwell-list-bench make DIR DRIVES         a world of DRIVES drives with 4 partitions each
//   tarnwell-list-bench list DIR                one listing; prints the drives and tool runs
//   tarnwell-list-bench bare DIR COUNT          starts the stand-in COUNT times (a usage error)
//   tarnwell-list-bench time DIR ROUNDS         both, alternating; prints one result line
//
// The bare start runs the world's diskutil launcher without arguments through the same process
// runner: the shell launcher, the stand-in's start and its log line, and nothing of the work a
// query does. The split into commands lets bench/run.sh count instructions of each under valgrind.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/DiskCatalog.h"
#include "platform/Platform.h"
#include "platform/sim/SimWorld.h"
#include "process/ProcessRunner.h"

namespace {

using namespace tarnwell;
using Clock = std::chrono::steady_clock;

nlohmann::json description(int drives)
{
    nlohmann::json disks = nlohmann::json::array();
    for (int i = 0; i < drives; ++i) {
        nlohmann::json partitions = nlohmann::json::array();
        const char* systems[] = {"FAT32", "exFAT", "FAT32", "exFAT"};
        for (int p = 0; p < 4; ++p) {
            nlohmann::json partition = {
                {"fileSystem", systems[p]},
                {"name", "VOL" + std::to_string(i) + "_" + std::to_string(p)}};
            if (p < 3) {
                partition["bytes"] = 1024LL * 1024 * 1024;
            }
            partitions.push_back(partition);
        }
        disks.push_back({{"model", "Bench Drive " + std::to_string(i)},
                         {"bytes", 8LL * 1024 * 1024 * 1024},
                         {"scheme", i % 2 == 0 ? "MBR" : "GPT"},
                         {"partitions", partitions}});
    }
    return {{"disks", disks}};
}

long toolRuns(const std::string& dir)
{
    std::ifstream log(dir + "/tools.log");
    return std::count(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>(), '\n');
}

struct Listing {
    double seconds = 0;
    long runs = 0;
    std::size_t drives = 0;
};

Listing listOnce(const std::string& dir)
{
    const long before = toolRuns(dir);
    const auto start = Clock::now();
    const std::vector<Drive> drives = DiskCatalog::list();
    Listing listing;
    listing.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    listing.runs = toolRuns(dir) - before;
    listing.drives = drives.size();
    return listing;
}

double bareStarts(long count)
{
    const std::string tool = platform::current().toolPath("/usr/sbin/diskutil");
    const auto start = Clock::now();
    for (long i = 0; i < count; ++i) {
        if (ProcessRunner::run(tool, {}).status == 0) {
            std::fprintf(stderr, "the stand-in accepted an empty argument list\n");
            std::exit(1);
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: tarnwell-list-bench make DIR DRIVES | list DIR | bare DIR COUNT | "
                 "time DIR ROUNDS\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        return usage();
    }
    const std::string command = argv[1];
    const std::string dir = argv[2];
    try {
        if (command == "make" && argc == 4) {
            sim::createWorld(dir, description(std::atoi(argv[3])));
            return 0;
        }
        platform::install(platform::makeSimPlatform(dir));
        if (command == "list" && argc == 3) {
            const Listing listing = listOnce(dir);
            std::printf("%zu drives, %ld tool runs, %.3f s\n", listing.drives, listing.runs,
                        listing.seconds);
            return 0;
        }
        if (command == "bare" && argc == 4) {
            const long count = std::atol(argv[3]);
            std::printf("%ld starts, %.3f s\n", count, bareStarts(count));
            return 0;
        }
        if (command == "time" && argc == 4) {
            const int rounds = std::max(1, std::atoi(argv[3]));
            listOnce(dir);  // warms the page cache for both sides
            std::vector<double> lists;
            std::vector<double> bares;
            Listing last;
            for (int round = 0; round < rounds; ++round) {
                last = listOnce(dir);
                lists.push_back(last.seconds);
                bares.push_back(bareStarts(last.runs));
            }
            // drives, tool runs, list best/median, bare best/median (seconds)
            std::printf("%zu %ld %.6f %.6f %.6f %.6f\n", last.drives, last.runs,
                        *std::min_element(lists.begin(), lists.end()), median(lists),
                        *std::min_element(bares.begin(), bares.end()), median(bares));
            return 0;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tarnwell-list-bench: %s\n", error.what());
        return 1;
    }
    return usage();
}
