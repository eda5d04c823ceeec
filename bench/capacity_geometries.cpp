// The capacity check over random drives in memory: every kind (genuine, wrap, writes lost with
// zeros or stale bytes, reads failing), each with or without a cache of what was written last,
// quick probe and full check. Counts over-reports (a size above what the drive keeps, a genuine
// verdict included), misses (a drive that keeps less called genuine), how far below the truth the
// reports lie, and the I/O each check asked for, with its time on a slow stick (2 ms a 4 KiB
// write, 0.5 ms a 4 KiB read).
//
//   tarnwell-capacity-geometries [DRIVES_PER_KIND] [SEED]     (default 10000, 1)
//
// Quick probes run on claims from 2 MiB to 64 GB (2 TB for a tenth of them, to show the growth);
// full checks on claims from 2 MiB to 48 MiB (they write and read every byte in memory).
// Prints one Markdown table; exit status 1 when any check over-reported or missed.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "worker/testing/DriveModels.h"

namespace {

using namespace tarnwell::DiskWorker;
using namespace tarnwell::DiskWorker::testing;

constexpr std::int64_t kMiB = 1'048'576;
constexpr std::int64_t kGB = 1'000'000'000;

struct Tally {
    int drives = 0;
    int overReports = 0;
    int misses = 0;
    std::int64_t worstShort = 0;
    std::vector<std::int64_t> ios;     // requests, writes and reads
    std::vector<double> modelSeconds;  // on a slow stick
    double worst64 = 0;                // the slowest quick probe of a claim up to 64 GB
    std::string firstFailure;
};

template <typename T>
T percentile(std::vector<T> values, double p)
{
    if (values.empty()) {
        return T{};
    }
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

std::string bytesText(std::int64_t bytes)
{
    char text[32];
    if (bytes >= kMiB) {
        std::snprintf(text, sizeof text, "%.2f MiB", static_cast<double>(bytes) / kMiB);
    } else {
        std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
    }
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    const int perKind = argc > 1 ? std::atoi(argv[1]) : 10'000;
    const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
    if (perKind <= 0) {
        std::fprintf(stderr, "usage: tarnwell-capacity-geometries [DRIVES_PER_KIND] [SEED]\n");
        return 2;
    }
    const Past kinds[] = {Past::keeps, Past::wraps, Past::dropsZero, Past::dropsStale, Past::fails};
    std::mt19937_64 random(seed);
    const auto began = std::chrono::steady_clock::now();
    bool failed = false;
    std::printf(
        "| kind | check | drives | over-reports | misses | furthest below the truth | "
        "I/O requests (median / p99 / max) | time on a slow stick (median / p99 / max) | "
        "slowest, claims up to 64 GB |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    for (const bool full : {false, true}) {
        for (const Past past : kinds) {
            Tally tally;
            for (int i = 0; i < perKind; ++i) {
                const std::int64_t maxClaim =
                    full ? 48 * kMiB : (i % 10 == 9 ? 2000 * kGB : 64 * kGB);
                const Geometry drive = randomGeometry(random, past, 2 * kMiB, maxClaim);
                const ModelRun run = checkModel(drive, full, random());
                const Verdict verdict = judge(drive, run.outcome);
                ++tally.drives;
                tally.overReports += verdict.overReport;
                tally.misses += verdict.miss;
                tally.worstShort = std::max(tally.worstShort, verdict.shortBy);
                if ((verdict.overReport || verdict.miss) && tally.firstFailure.empty()) {
                    tally.firstFailure = describe(drive) + " reported " +
                                         std::to_string(run.outcome.finding.realBytes.value_or(-1));
                }
                tally.ios.push_back(run.io.writes + run.io.reads);
                tally.modelSeconds.push_back(run.io.modelSeconds());
                if (!full && drive.claimed <= 64 * kGB) {
                    tally.worst64 = std::max(tally.worst64, run.io.modelSeconds());
                }
            }
            failed = failed || tally.overReports > 0 || tally.misses > 0;
            std::printf(
                "| %s | %s | %d | %d | %d | %s | %lld / %lld / %lld | %.1f s / %.1f s / "
                "%.1f s | %s |\n",
                pastName(past), full ? "full" : "quick", tally.drives, tally.overReports,
                tally.misses, bytesText(tally.worstShort).c_str(),
                static_cast<long long>(percentile(tally.ios, 0.5)),
                static_cast<long long>(percentile(tally.ios, 0.99)),
                static_cast<long long>(percentile(tally.ios, 1.0)),
                percentile(tally.modelSeconds, 0.5), percentile(tally.modelSeconds, 0.99),
                percentile(tally.modelSeconds, 1.0),
                full ? "-"
                     : (std::to_string(static_cast<int>(tally.worst64 * 10) / 10.0).substr(0, 5) +
                        " s")
                           .c_str());
            if (!tally.firstFailure.empty()) {
                std::printf("\nfirst failure: %s\n\n", tally.firstFailure.c_str());
            }
            std::fflush(stdout);
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("\n%d drives of each kind and check, seed %llu, %.0f s\n", perKind,
                static_cast<unsigned long long>(seed), seconds);
    return failed ? 1 : 0;
}
