// Stands in for the worker in the event-latency benchmark: started by the sim backend's launcher
// like the real worker, it writes COUNT progress lines INTERVAL microseconds apart, each stamped
// with the monotonic clock at the moment of its write (in "etaSeconds", which the window side
// passes through untouched), then a result line. COUNT and INTERVAL are read from
// $TARNWELL_SIM/bench-emitter.conf.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

double monotonicSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void writeLine(const std::string& line)
{
    // One write per line, as the worker does.
    if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        std::exit(1);
    }
}

}  // namespace

int main()
{
    const char* world = std::getenv("TARNWELL_SIM");
    if (world == nullptr) {
        return 2;
    }
    std::ifstream conf(std::string(world) + "/bench-emitter.conf");
    long count = 0;
    long intervalMicros = 0;
    if (!(conf >> count >> intervalMicros)) {
        return 2;
    }
    writeLine("{\"stage\":\"Checking the selected device\"}\n");
    char line[160];
    for (long i = 1; i <= count; ++i) {
        ::usleep(static_cast<useconds_t>(intervalMicros));
        std::snprintf(line, sizeof line,
                      "{\"stage\":\"Reading physical drive\",\"progress\":%.6f,"
                      "\"etaSeconds\":%.9f}\n",
                      static_cast<double>(i) / static_cast<double>(count), monotonicSeconds());
        writeLine(line);
    }
    writeLine("{\"result\":{\"readableBytes\":0,\"unreadableBytes\":0,\"ranges\":[]}}\n");
    return 0;
}
