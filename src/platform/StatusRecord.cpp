#include "platform/StatusRecord.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "model/BsdName.h"
#include "platform/AtomicFile.h"
#include "platform/Spawn.h"

namespace tarnwell::status {

namespace {

using nlohmann::json;

// When a process started, in seconds since the Unix epoch: its start in clock ticks after boot
// (the 22nd field of /proc/PID/stat, counted after the name in parentheses, which may hold any
// character) plus the boot time (btime in /proc/stat). Absent when either cannot be read.
std::optional<std::int64_t> startTime(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return std::nullopt;
    }
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    for (int number = 3; number <= 22 && fields >> field; ++number) {
    }
    if (!fields) {
        return std::nullopt;
    }
    std::ifstream system("/proc/stat");
    std::int64_t boot = -1;
    for (std::string entry; std::getline(system, entry);) {
        if (entry.starts_with("btime ")) {
            boot = std::strtoll(entry.c_str() + 6, nullptr, 10);
            break;
        }
    }
    const long ticks = ::sysconf(_SC_CLK_TCK);
    char* end = nullptr;
    const unsigned long long started = std::strtoull(field.c_str(), &end, 10);
    if (boot <= 0 || ticks <= 0 || end == field.c_str() || *end != '\0') {
        return std::nullopt;
    }
    return boot + static_cast<std::int64_t>(started / static_cast<unsigned long long>(ticks));
}

std::runtime_error failure(const std::string& what, int error)
{
    return std::runtime_error(what + ": " + std::strerror(error));
}

bool closedToOthers(const struct stat& st)
{
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Root writes the record on a real system; in a simulated world the worker runs as the user who
// reads it. Nobody else's file is believed.
bool trustedOwner(const struct stat& st)
{
    return st.st_uid == 0 || st.st_uid == ::geteuid();
}

std::string path(const std::string& directory)
{
    return directory + "/" + std::string(kFileName);
}

}  // namespace

std::string encode(const Record& record)
{
    json j = {{"pid", record.pid},
              {"device", record.device},
              {"action", std::string(rawValue(record.action))},
              {"started", record.started}};
    if (record.stage) {
        j["stage"] = std::string(rawValue(*record.stage));
    }
    if (record.progress) {
        j["progress"] = *record.progress;
    }
    return j.dump();
}

std::optional<Record> decode(std::string_view text)
{
    const json j = json::parse(text, nullptr, false);
    if (!j.is_object()) {
        return std::nullopt;
    }
    auto field = [&](const char* key) -> const json* {
        const auto found = j.find(key);
        return found == j.end() ? nullptr : &*found;
    };
    Record record;
    const json* pid = field("pid");
    const json* device = field("device");
    const json* action = field("action");
    const json* started = field("started");
    if (pid == nullptr || !pid->is_number_integer() || device == nullptr || !device->is_string() ||
        action == nullptr || !action->is_string() || started == nullptr ||
        !started->is_number_integer()) {
        return std::nullopt;
    }
    const std::int64_t pidValue = pid->get<std::int64_t>();
    if (pidValue <= 1 || pidValue > 4'194'304) {  // the kernel's largest pid_max
        return std::nullopt;
    }
    record.pid = static_cast<pid_t>(pidValue);
    record.device = device->get<std::string>();
    if (!validBSD(record.device, false)) {
        return std::nullopt;
    }
    const std::optional<DiskAction> kind = diskActionFromRaw(action->get<std::string>());
    if (!kind) {
        return std::nullopt;
    }
    record.action = *kind;
    record.started = started->get<std::int64_t>();
    if (record.started < 0) {
        return std::nullopt;
    }
    if (const json* stage = field("stage")) {
        if (!stage->is_string()) {
            return std::nullopt;
        }
        record.stage = diskStageFromRaw(stage->get<std::string>());
        if (!record.stage) {
            return std::nullopt;
        }
    }
    if (const json* progress = field("progress")) {
        if (!progress->is_number()) {
            return std::nullopt;
        }
        const double value = progress->get<double>();
        if (!std::isfinite(value) || value < 0 || value > 1) {
            return std::nullopt;
        }
        record.progress = value;
    }
    return record;
}

void write(const std::string& directory, const Record& record)
{
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        throw failure("cannot make " + directory, errno);
    }
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0) {
        throw failure("cannot inspect " + directory, errno);
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || !closedToOthers(st)) {
        throw std::runtime_error(directory + " is not a directory that only this user can write");
    }
    const std::string target = path(directory);
    const std::string temp = directory + "/.status-" + std::to_string(::getpid()) + ".tmp";
    // Mode 0644 whatever the umask: readers who are not root need it. Not flushed to the disk:
    // the record is rewritten at every progress message of a running write, and a flush there
    // (where the run folder is not in memory) held the writing thread up to 0.1 s each time;
    // after a crash of the machine the record is stale anyway.
    if (const auto problem = platform::replaceFile(temp, target, encode(record), 0644, false)) {
        throw std::runtime_error(*problem);
    }
}

void remove(const std::string& directory) noexcept
{
    ::unlink(path(directory).c_str());
}

std::optional<Record> read(const std::string& directory)
{
    // Not blocking on whatever might sit there in place of a file (a FIFO), not following a link.
    platform::Descriptor fd(::open(path(directory).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    struct stat dir {};
    struct stat file {};
    if (::lstat(directory.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || !trustedOwner(dir) ||
        !closedToOthers(dir) || ::fstat(fd.get(), &file) != 0 || !S_ISREG(file.st_mode) ||
        !trustedOwner(file) || !closedToOthers(file) ||
        file.st_size > static_cast<off_t>(kSizeLimit)) {
        return std::nullopt;
    }
    char buffer[kSizeLimit + 1];
    std::size_t done = 0;
    while (done <= kSizeLimit) {
        const ssize_t n = ::read(fd.get(), buffer + done, sizeof buffer - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (done > kSizeLimit) {
        return std::nullopt;
    }
    std::optional<Record> record = decode(std::string_view(buffer, done));
    // A worker that was killed leaves its record behind; its process being gone makes it stale.
    // EPERM means the process exists and belongs to someone else (root, for a reader that is not).
    if (record && ::kill(record->pid, 0) != 0 && errno != EPERM) {
        return std::nullopt;
    }
    // So does a process that started after the record: the ID was handed out again. The worker
    // writes its record after it starts; two seconds allow for the rounding of both times.
    if (record) {
        const std::optional<std::int64_t> processStart = startTime(record->pid);
        if (!processStart || *processStart > record->started + 2) {
            return std::nullopt;
        }
    }
    return record;
}

std::string describe(const Record& record)
{
    std::string text = record.device + " \u00B7 " + std::string(rawValue(record.action));
    if (record.progress) {
        text += " \u00B7 " + std::to_string(std::lround(*record.progress * 100)) +
                " %";
    } else if (record.stage) {
        text += " \u00B7 " + std::string(rawValue(*record.stage));
    }
    const time_t started = static_cast<time_t>(record.started);
    struct tm local {};
    char clock[16];
    if (::localtime_r(&started, &local) != nullptr &&
        std::strftime(clock, sizeof clock, "%H:%M", &local) > 0) {
        text += " \u00B7 started " + std::string(clock);
    }
    return text;
}

}  // namespace tarnwell::status
