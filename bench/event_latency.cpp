// Event latency: from the worker writing a progress line to DiskManager applying it on the main
// thread. A stand-in worker (event_emitter.cpp) is started through the sim backend's privileged
// launcher, exactly as the real worker would be, and stamps each line with the monotonic clock;
// the main thread takes the difference when the manager publishes the line's values.
//
//   tarnwell-event-bench EMITTER [ROUNDS] [LINES] [INTERVAL_US] [BUSY_MS]
//
// Rounds alternate between an idle main thread (the reference) and a busy one that never rests:
// it runs BUSY_MS (default 12) of work per event-loop pass, as a window that repaints constantly.
// Prints one line: lines per side, then p50/p99/max for busy, then for idle (milliseconds).
#include <time.h>

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/DiskCatalog.h"
#include "coordination/DiskManager.h"
#include "platform/Platform.h"
#include "platform/sim/SimWorld.h"
#include "process/PrivilegedRunner.h"

namespace {

using namespace tarnwell;

double monotonicSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: tarnwell-event-bench EMITTER [ROUNDS] [LINES] [INTERVAL_US] "
                     "[BUSY_MS]\n");
        return 2;
    }
    const std::string emitter = std::filesystem::absolute(argv[1]).string();
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
    const long lines = argc > 3 ? std::atol(argv[3]) : 500;
    const long intervalMicros = argc > 4 ? std::atol(argv[4]) : 2000;
    const int busyMs = argc > 5 ? std::atoi(argv[5]) : 12;

    QCoreApplication app(argc, argv);

    std::string pattern =
        (std::filesystem::temp_directory_path() / "tarnwell-event-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path world = pattern;
    int status = 0;
    try {
        sim::createWorld(world, {{"disks", {{{"bytes", 1LL << 30}}}}});
        platform::install(platform::makeSimPlatform(world.string()));
        std::ofstream(world / "bench-emitter.conf") << lines << ' ' << intervalMicros << '\n';
        PrivilegedRunner::setOwnExecutableLocator([emitter] { return emitter; });

        const std::vector<Drive> drives = DiskCatalog::list();
        if (drives.size() != 1) {
            throw std::runtime_error("the bench world lists no drive");
        }
        DiskPlan plan;
        plan.action = DiskAction::scan;
        plan.disk = drives.front().identity;

        DiskManager manager;
        std::vector<double> busy;
        std::vector<double> idle;
        std::vector<double>* current = nullptr;
        QObject::connect(&manager, &DiskManager::etaChanged, [&] {
            const std::optional<double> stamp = manager.eta();
            if (current && stamp && *stamp > 0) {
                current->push_back((monotonicSeconds() - *stamp) * 1000.0);
            }
        });

        // A pass of work for every turn of the event loop while a busy round runs.
        QTimer work;
        work.setInterval(0);
        QObject::connect(&work, &QTimer::timeout, [&] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyMs);
            volatile unsigned spin = 0;
            while (std::chrono::steady_clock::now() < until) {
                spin = spin + 1;
            }
        });
        int round = 0;
        std::function<void()> next = [&] {
            if (round == 2 * rounds) {
                app.quit();
                return;
            }
            const bool loaded = round % 2 == 1;
            if (loaded) {
                work.start();
            } else {
                work.stop();
            }
            current = loaded ? &busy : &idle;
            ++round;
            manager.run(plan, drives.front(), [&] {
                const bool ok = manager.operation() && manager.operation()->result;
                if (!ok) {
                    std::fprintf(stderr, "a round ended without its result\n");
                    status = 1;
                    app.quit();
                    return;
                }
                QTimer::singleShot(0, next);
            });
        };
        QTimer::singleShot(0, next);
        app.exec();

        if (status == 0) {
            std::printf("%zu %zu %.3f %.3f %.3f %.3f %.3f %.3f\n", busy.size(), idle.size(),
                        percentile(busy, 0.5), percentile(busy, 0.99), percentile(busy, 1.0),
                        percentile(idle, 0.5), percentile(idle, 0.99), percentile(idle, 1.0));
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tarnwell-event-bench: %s\n", error.what());
        status = 1;
    }
    PrivilegedRunner::setOwnExecutableLocator({});
    std::error_code ignored;
    std::filesystem::remove_all(world, ignored);
    return status;
}
