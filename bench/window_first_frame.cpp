// Window start to first painted frame, against a bare Qt window started the same way.
//
//   tarnwell-window-bench make WORLD            creates the demo drive world in WORLD
//   tarnwell-window-bench time WORLD ROUNDS     prints "result" with best and median milliseconds
//
// Each round starts a fresh process of this program, alternating between the two sides:
//   window — the program's own window start (TarnwellApp::run) on the demo world;
//   bare   — QApplication and one empty main window of the same size.
// A child reports, on its standard output, the monotonic clock when its top-level window first
// finished a paint and (window only) when it first painted with the listed drives in its drive
// picker; the parent takes its own reading just before it starts the child, so the figures
// include loading the libraries, the platform plugin and the theme.
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/TarnwellApp.h"
#include "platform/sim/SimWorld.h"

extern char** environ;

namespace {

long long nowNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

bool g_window = false;  // which side this child is

// Watches for finished frames. Qt draws a frame inside one event (an expose or an update request
// of the window), sending a paint event to each widget it redraws; so every outermost event is
// handled here first, and once one that painted a widget returns, the frame is complete in the
// backing store and the clock is read. The child quits after the frame it waits for.
class PaintWatch : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            ++paints_;
        }
        if (inside_) {
            return false;
        }
        inside_ = true;
        const int before = paints_;
        qApp->notify(object, event);
        inside_ = false;
        if (paints_ != before) {
            frameDone();
        }
        return true;  // already delivered
    }

private:
    void frameDone()
    {
        const long long at = nowNs();
        if (!painted_) {
            painted_ = true;
            std::printf("painted %lld\n", at);
        }
        if (!g_window) {
            finish();
            return;
        }
        for (QWidget* window : QApplication::topLevelWidgets()) {
            auto* picker = window->findChild<QComboBox*>("physicalDrive");
            if (!listed_ && picker != nullptr && picker->count() > 1) {
                listed_ = true;
                std::printf("listed %lld\n", at);
                finish();
            }
        }
    }

    void finish()
    {
        std::fflush(stdout);
        QTimer::singleShot(0, QApplication::instance(), &QApplication::quit);
    }

    int paints_ = 0;
    bool inside_ = false;
    bool painted_ = false;
    bool listed_ = false;
};

// Installed the moment QApplication exists, in either side, so the window start itself is
// untouched.
void watchPaints()
{
    QApplication::instance()->installEventFilter(new PaintWatch(QApplication::instance()));
}
Q_COREAPP_STARTUP_FUNCTION(watchPaints)

int bare(int argc, char** argv)
{
    QApplication application(argc, argv);
    QMainWindow window;
    window.setCentralWidget(new QLabel("Tarnwell"));
    window.resize(1200, 760);
    window.show();
    return application.exec();
}

struct Sample {
    double painted = -1;
    double listed = -1;
};

// Starts this program with `mode`, reads its report and returns the times since the start.
Sample runChild(const char* self, const char* mode, const std::string& world)
{
    int out[2];
    if (::pipe(out) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);  // shown only when it fails
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    ::setenv("TARNWELL_SIM", world.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM")
                                                               : "offscreen", 1);
    char* const args[] = {const_cast<char*>(self), const_cast<char*>(mode), nullptr};
    const long long start = nowNs();
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, self, &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (error != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", self, std::strerror(error));
        std::exit(1);
    }
    std::string text;
    char buffer[256];
    ssize_t n = 0;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Sample sample;
    long long at = 0;
    for (const char* key : {"painted", "listed"}) {
        const size_t where = text.find(key);
        if (where != std::string::npos &&
            std::sscanf(text.c_str() + where + std::strlen(key), " %lld", &at) == 1) {
            (std::strcmp(key, "painted") == 0 ? sample.painted : sample.listed) =
                static_cast<double>(at - start) / 1e6;
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || sample.painted < 0 ||
        (std::strcmp(mode, "window") == 0 && sample.listed < 0)) {
        std::fprintf(stderr, "the %s child did not report its frames (status %d): %s\n", mode,
                     status, text.c_str());
        std::exit(1);
    }
    return sample;
}

double best(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc == 3) {
        tarnwell::sim::createWorld(argv[2], tarnwell::sim::demoDescription());
        return 0;
    }
    if (mode == "window" && argc == 2) {
        g_window = true;
        return tarnwell::TarnwellApp::run(argc, argv);
    }
    if (mode == "bare" && argc == 2) {
        return bare(argc, argv);
    }
    if (mode == "time" && argc == 4) {
        const std::string world = std::filesystem::absolute(argv[2]).string();
        const int rounds = std::max(1, std::atoi(argv[3]));
        const std::string self = std::filesystem::canonical("/proc/self/exe").string();
        std::vector<double> painted, listed, barePainted;
        runChild(self.c_str(), "window", world);  // warms the page cache for both sides
        runChild(self.c_str(), "bare", world);
        for (int i = 0; i < rounds; ++i) {
            const Sample w = runChild(self.c_str(), "window", world);
            painted.push_back(w.painted);
            listed.push_back(w.listed);
            barePainted.push_back(runChild(self.c_str(), "bare", world).painted);
        }
        std::printf("result %.1f %.1f %.1f %.1f %.1f %.1f\n", best(painted), median(painted),
                    best(listed), median(listed), best(barePainted), median(barePainted));
        return 0;
    }
    std::fprintf(stderr,
                 "usage: tarnwell-window-bench make WORLD | time WORLD ROUNDS | window | bare\n");
    return 2;
}
