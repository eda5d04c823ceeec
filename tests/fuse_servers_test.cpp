// A user's FUSE mount whose driver stops answering must not hold up the root tools that look at
// what processes hold open. Root only: it mounts a FUSE file system of its own
// (tarnwell-stalling-fs) under /dev/shm, where the tools' look at /dev/ links would meet it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "linux/SysTree.h"

#ifndef TARNWELL_STALLING_FS
#error "TARNWELL_STALLING_FS must name the built tarnwell-stalling-fs"
#endif

extern char** environ;

namespace tarnwell::linuxtool {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool listedAsMount(const fs::path& target)
{
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        if (line.find(" " + target.string() + " ") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Runs `work` in a child process; true when it ended with status 0 within `limit`. A child still
// running then is killed, but a request its driver has already taken keeps it until the driver
// goes: it is handed to `stuck`, to be reaped once the driver is gone.
bool finishesWithin(const std::function<void()>& work, std::chrono::milliseconds limit,
                    std::vector<pid_t>& stuck)
{
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        work();
        std::_Exit(0);
    }
    int status = 0;
    const bool ended = waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, limit);
    if (!ended) {
        ::kill(child, SIGKILL);
        stuck.push_back(child);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The stalling file system on a fresh folder under /dev/shm, and a process that holds its file
// open; torn down (driver killed, mount detached, folder removed) whatever happens.
class StalledMount {
public:
    StalledMount()
    {
        char pattern[] = "/dev/shm/tarnwell-stall-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("cannot make a folder under /dev/shm");
        }
        dir_ = pattern;
        std::vector<std::string> argv{TARNWELL_STALLING_FS, dir_.string(), "-f"};
        std::vector<char*> raw;
        for (std::string& a : argv) {
            raw.push_back(a.data());
        }
        raw.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int spawned = ::posix_spawn(&driver_, raw[0], &actions, nullptr, raw.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            driver_ = -1;
            throw std::runtime_error("cannot start the stalling file system");
        }
        if (!waitFor([&] { return listedAsMount(dir_); }, 10s)) {
            throw std::runtime_error("the stalling file system did not mount");
        }
        int ready[2];
        if (::pipe(ready) != 0) {
            throw std::runtime_error("cannot make a pipe");
        }
        holder_ = ::fork();
        if (holder_ == 0) {
            ::close(ready[0]);
            const int fd = ::open((dir_ / "file").c_str(), O_RDONLY);
            const char ok = fd >= 0 ? 'y' : 'n';
            (void)::write(ready[1], &ok, 1);
            ::close(ready[1]);
            for (;;) {
                ::pause();
            }
        }
        ::close(ready[1]);
        char ok = 'n';
        (void)::read(ready[0], &ok, 1);
        ::close(ready[0]);
        if (ok != 'y') {
            throw std::runtime_error("the holder could not open the FUSE file");
        }
        // From here on the driver answers nothing about its file.
        ::kill(driver_, SIGUSR1);
    }
    ~StalledMount()
    {
        // The driver first: its end aborts the connection and frees every process waiting on it.
        for (pid_t* pid : {&driver_, &holder_}) {
            if (*pid > 0) {
                ::kill(*pid, SIGKILL);
                ::waitpid(*pid, nullptr, 0);
            }
        }
        for (const pid_t pid : stuck) {
            ::waitpid(pid, nullptr, 0);
        }
        ::umount2(dir_.c_str(), MNT_DETACH);
        ::rmdir(dir_.c_str());
    }

    // Children that a stalled request holds; reaped once the driver is gone.
    std::vector<pid_t> stuck;
    StalledMount(const StalledMount&) = delete;
    StalledMount& operator=(const StalledMount&) = delete;

    // The holder's descriptor of the stalled file, as /proc shows it.
    fs::path heldLink() const
    {
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(holder_) + "/fd")) {
            std::error_code error;
            if (fs::read_symlink(fd.path(), error).string().starts_with(dir_.string())) {
                return fd.path();
            }
        }
        return {};
    }

private:
    fs::path dir_;
    pid_t driver_ = -1;
    pid_t holder_ = -1;
};

TEST(FuseServers, AStalledUserMountUnderDevDoesNotHoldUpTheSearch)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "not privileged: FUSE mounts need root";
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        GTEST_SKIP() << "/dev/fuse is missing on this machine";
    }
    StalledMount mount;
    const fs::path link = mount.heldLink();
    ASSERT_FALSE(link.empty());
    // The fixture stalls for real: a stat() of the held file does not come back.
    EXPECT_FALSE(finishesWithin(
        [&] {
            struct stat info {};
            ::stat(link.c_str(), &info);
        },
        1s, mount.stuck));
    // The search for FUSE drivers, and the reading of the machine that the writing verbs do
    // before their first write, come back all the same.
    EXPECT_TRUE(finishesWithin([] { (void)readFuseServers("/proc"); }, 20s, mount.stuck));
    EXPECT_TRUE(finishesWithin(
        [] {
            Roots roots;
            roots.proc = "/proc";
            (void)readTree(roots);
        },
        20s, mount.stuck));
}

}  // namespace
}  // namespace tarnwell::linuxtool
