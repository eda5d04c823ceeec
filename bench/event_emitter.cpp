// Stands in for the worker in the event-latency benchmark: started by the sim backend's launcher
// like the real worker, it writes COUNT progress lines INTERVAL microseconds apart, each stamped
// with the monotonic clock at the moment of its write (in "etaSeconds", which the window side
// passes through untouched), then a result line. Each progress line is a read scan's, with what
// the real scan sends: the live figures (read speed, unreadable bytes and areas so far) and the
// surface-map regions measured since the previous line (REGIONS_PER_LINE of them, REGION_BYTES
// each, cycling through the map's REGION_COUNT regions; every 37th region unreadable, so that the
// map draws its warning colour too). The parameters are read from $TARNWELL_SIM/bench-emitter.conf:
//   COUNT INTERVAL_US REGION_BYTES REGIONS_PER_LINE REGION_COUNT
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
    long long regionBytes = 0;
    long regionsPerLine = 0;
    long regionCount = 0;
    if (!(conf >> count >> intervalMicros >> regionBytes >> regionsPerLine >> regionCount) ||
        count < 1 || regionBytes < 1 || regionCount < 1) {
        return 2;
    }
    writeLine("{\"stage\":\"Checking the selected device\"}\n");
    std::string line;
    long region = 0;
    long long unreadableBytes = 0;
    long unreadableAreas = 0;
    char number[160];
    for (long i = 1; i <= count; ++i) {
        ::usleep(static_cast<useconds_t>(intervalMicros));
        // Speeds that vary along the drive, as a real one's do.
        const long long speed = 90'000'000 + (i * 7'919 % 60) * 1'000'000;
        std::string regions;
        for (long k = 0; k < regionsPerLine; ++k) {
            const bool unreadable = region % 37 == 36;
            if (unreadable) {
                unreadableBytes += 65'536;
                ++unreadableAreas;
            }
            std::snprintf(number, sizeof number,
                          "%s{\"index\":%ld,\"bytesPerSecond\":%lld,\"unreadable\":%s}",
                          k == 0 ? "" : ",", region, speed - (region % 11) * 2'000'000,
                          unreadable ? "true" : "false");
            regions += number;
            region = (region + 1) % regionCount;
        }
        line.clear();
        line += "{\"stage\":\"Reading physical drive\"";
        std::snprintf(number, sizeof number, ",\"progress\":%.6f",
                      static_cast<double>(i) / static_cast<double>(count));
        line += number;
        std::snprintf(number, sizeof number, ",\"bytesPerSecond\":%lld", speed);
        line += number;
        std::snprintf(number, sizeof number, ",\"unreadableBytes\":%lld,\"unreadableAreas\":%ld",
                      unreadableBytes, unreadableAreas);
        line += number;
        if (regionsPerLine > 0) {
            std::snprintf(number, sizeof number, ",\"regionBytes\":%lld,\"regions\":[", regionBytes);
            line += number;
            line += regions;
            line += "]";
        }
        // The stamp last, taken as close to the write as the line allows.
        std::snprintf(number, sizeof number, ",\"etaSeconds\":%.9f}\n", monotonicSeconds());
        line += number;
        writeLine(line);
    }
    writeLine("{\"result\":{\"readableBytes\":0,\"unreadableBytes\":0,\"ranges\":[]}}\n");
    return 0;
}
