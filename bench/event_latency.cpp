// Event latency: from the worker writing a progress line to DiskManager having applied it on the
// main thread, the window's own reactions to it included. A stand-in worker (event_emitter.cpp)
// is started through the sim backend's privileged launcher, exactly as the real worker would be,
// and writes read-scan progress lines as the real scan does (live figures and surface-map
// regions), each stamped with the monotonic clock; the main thread takes the difference when the
// manager announces the line as accepted (DiskManager::eventAccepted, emitted after every field
// signal the line caused and after the window's handlers of those signals have run).
//
//   tarnwell-event-bench EMITTER [ROUNDS] [LINES] [INTERVAL_US] [BUSY_MS] [REGIONS_PER_LINE]
//
// Rounds alternate between three sides:
//   idle   — the reference: a manager with no window, on a main thread with nothing else to do;
//   window — the program's real window (ContentView, shown; offscreen unless QT_QPA_PLATFORM says
//            otherwise) on the manager: every line updates its status box, live figures and
//            surface map, and the map repaints as it fills;
//   loaded — the same window, and besides BUSY_MS (default 12) of work in every event-loop pass,
//            as a main thread that never rests.
// The lines come INTERVAL_US apart (default 50 ms: twenty a second, ten times the rate of a real
// scan, which reports every half second), LINES (default 200) per round, each with
// REGIONS_PER_LINE (default 16) regions of the map.
// Prints one line: lines per side (loaded, window, idle), then p50/p99/max in milliseconds for
// loaded, for window and for idle, then how often the surface map painted in the window rounds,
// then the main thread's CPU time per line in milliseconds in the window rounds and in the idle
// rounds (the window's own cost per line, which the machine's other load hardly changes).
#include <time.h>

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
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

#include "app/ContentView.h"
#include "app/Theme.h"
#include "catalog/DiskCatalog.h"
#include "coordination/DiskManager.h"
#include "model/Surface.h"
#include "platform/Platform.h"
#include "platform/sim/SimWorld.h"
#include "process/PrivilegedRunner.h"

namespace {

using namespace tarnwell;

// The worker's read size, which the region size is a whole number of.
constexpr std::int64_t kChunkBytes = 1'048'576;
constexpr std::int64_t kDiskBytes = 1LL << 30;

double monotonicSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// CPU time of the calling thread.
double threadCpuSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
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

// Counts the paints of one widget.
class PaintCounter : public QObject {
public:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            ++paints;
        }
        return QObject::eventFilter(object, event);
    }
    long paints = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: tarnwell-event-bench EMITTER [ROUNDS] [LINES] [INTERVAL_US] "
                     "[BUSY_MS] [REGIONS_PER_LINE]\n");
        return 2;
    }
    const std::string emitter = std::filesystem::absolute(argv[1]).string();
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
    const long lines = argc > 3 ? std::atol(argv[3]) : 200;
    const long intervalMicros = argc > 4 ? std::atol(argv[4]) : 50'000;
    const int busyMs = argc > 5 ? std::atoi(argv[5]) : 12;
    const long regionsPerLine = argc > 6 ? std::atol(argv[6]) : 16;

    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    Theme::apply(app);

    std::string pattern =
        (std::filesystem::temp_directory_path() / "tarnwell-event-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path world = pattern;
    int status = 0;
    try {
        sim::createWorld(world, {{"disks", {{{"model", "Bench Disk"}, {"bytes", kDiskBytes}}}}});
        platform::install(platform::makeSimPlatform(world.string()));
        const std::int64_t regionBytes = surfaceRegionBytes(kDiskBytes, kChunkBytes);
        const auto regionCount = static_cast<long>(SurfaceMap(kDiskBytes, regionBytes).regions.size());
        std::ofstream(world / "bench-emitter.conf") << lines << ' ' << intervalMicros << ' '
                                                    << regionBytes << ' ' << regionsPerLine << ' '
                                                    << regionCount << '\n';
        PrivilegedRunner::setOwnExecutableLocator([emitter] { return emitter; });

        const std::vector<Drive> drives = DiskCatalog::list();
        if (drives.size() != 1) {
            throw std::runtime_error("the bench world lists no drive");
        }
        DiskPlan plan;
        plan.action = DiskAction::scan;
        plan.disk = drives.front().identity;

        DiskManager bare;
        DiskManager windowed;
        ContentView view(windowed);
        view.resize(1200, 760);
        // No listing of its own between the rounds.
        view.setRefreshInterval(std::chrono::hours(1));
        {
            QEventLoop settle;
            QObject::connect(&view, &ContentView::refreshed, &settle, &QEventLoop::quit);
            QTimer::singleShot(20000, &settle, &QEventLoop::quit);
            view.show();
            settle.exec();
        }
        if (!view.form().selected) {
            throw std::runtime_error("the window did not list and select the bench drive");
        }
        auto* map = view.findChild<QWidget*>("surfaceMap");
        if (map == nullptr) {
            throw std::runtime_error("the window has no surface map");
        }
        PaintCounter mapPaints;
        map->installEventFilter(&mapPaints);

        enum Side { idle, window, loaded };
        std::vector<double> samples[3];
        std::vector<double>* current = nullptr;
        const auto measure = [&](const OperationEvent& event) {
            if (current && event.stage == DiskStage::scanning && event.etaSeconds &&
                *event.etaSeconds > 0) {
                current->push_back((monotonicSeconds() - *event.etaSeconds) * 1000.0);
            }
        };
        // Connected after the window's own handlers, so that they run first.
        QObject::connect(&bare, &DiskManager::eventAccepted, measure);
        QObject::connect(&windowed, &DiskManager::eventAccepted, measure);

        // A pass of work for every turn of the event loop while a loaded round runs.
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
        double cpu[3] = {0, 0, 0};  // main-thread CPU seconds of the rounds of each side
        double roundCpu = 0;
        Side running = idle;
        std::function<void()> next = [&] {
            if (round > 0) {
                cpu[running] += threadCpuSeconds() - roundCpu;
            }
            if (round == 3 * rounds) {
                app.quit();
                return;
            }
            const auto side = static_cast<Side>(round % 3);
            running = side;
            roundCpu = threadCpuSeconds();
            if (side == loaded) {
                work.start();
            } else {
                work.stop();
            }
            current = &samples[side];
            ++round;
            DiskManager& manager = side == idle ? bare : windowed;
            manager.run(plan, drives.front(), [&manager, &next, &status, &app] {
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
        work.stop();

        if (status == 0 && mapPaints.paints == 0) {
            std::fprintf(stderr, "the surface map never painted\n");
            status = 1;
        }
        if (status == 0) {
            std::printf("%zu %zu %zu", samples[loaded].size(), samples[window].size(),
                        samples[idle].size());
            for (const Side side : {loaded, window, idle}) {
                std::printf(" %.3f %.3f %.3f", percentile(samples[side], 0.5),
                            percentile(samples[side], 0.99), percentile(samples[side], 1.0));
            }
            std::printf(" %ld %.3f %.3f\n", mapPaints.paints,
                        samples[window].empty()
                            ? 0.0
                            : cpu[window] * 1000.0 / static_cast<double>(samples[window].size()),
                        samples[idle].empty()
                            ? 0.0
                            : cpu[idle] * 1000.0 / static_cast<double>(samples[idle].size()));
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
