#pragma once

// A counterfeit drive for the root-only tests: a loop device whose size is the claimed capacity
// while only its first `real` bytes are stored. The loop device sits on the one file of a FUSE
// file system of our own (tarnwell-counterfeit-fs, counterfeit_fs.cpp), started here in the
// foreground on a fresh mount point and stopped again at the end:
//   Wrap — offset o lands on o mod real, so writes past the real size overwrite the start;
//   Drop — writes at or past the real size are accepted and lost, reads there return zeros;
//   Fail — writes at or past the real size are accepted and lost, reads there fail.
// With `cacheBytes`, reads of what was among the last cacheBytes written are answered as written.
// The loop device is put on the allow-list of external loop devices, as LoopDrive's is.
//
// Reads through the loop device's own page cache can show what was written rather than what the
// drive kept: read with O_DIRECT, or flush the device's buffers (BLKFLSBUF) first.
//
// Construction throws CounterfeitDrive::Unavailable when this machine cannot make one (not root,
// no /dev/fuse, the mount or the loop driver refused): a test catches it and skips with its text.
// Any other failure throws std::runtime_error. Nothing is left behind in either case.

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loop_drive.h"

#ifndef TARNWELL_COUNTERFEIT_FS
#error "TARNWELL_COUNTERFEIT_FS must name the built tarnwell-counterfeit-fs"
#endif

extern char** environ;

namespace tarnwell::test_loop {

class CounterfeitDrive {
public:
    enum class Mode { Wrap, Drop, Fail };

    class Unavailable : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    static const char* modeName(Mode mode)
    {
        return mode == Mode::Wrap ? "wrap" : mode == Mode::Drop ? "drop" : "fail";
    }

    CounterfeitDrive(std::int64_t claimedBytes, std::int64_t realBytes, Mode mode,
                     std::int64_t cacheBytes = 0)
        : claimed_(claimedBytes), real_(realBytes), mode_(mode), cache_(cacheBytes)
    {
        if (::geteuid() != 0) {
            throw Unavailable("not privileged: FUSE mounts and loop devices need root");
        }
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            throw Unavailable("/dev/fuse is missing on this machine");
        }
        try {
            start();
        } catch (...) {
            tearDown();
            throw;
        }
    }
    ~CounterfeitDrive() { tearDown(); }
    CounterfeitDrive(const CounterfeitDrive&) = delete;
    CounterfeitDrive& operator=(const CounterfeitDrive&) = delete;

    // The loop device, /dev/loopN.
    const std::string& node() const { return node_; }
    // The catalog's name of the loop device, diskN.
    std::string disk() const { return "disk" + diskseq_; }
    std::int64_t claimedBytes() const { return claimed_; }
    std::int64_t realBytes() const { return real_; }
    Mode mode() const { return mode_; }
    // The file that holds the real bytes (sparse, realBytes() long).
    std::string backingFile() const { return (dir_ / "real.img").string(); }

private:
    static constexpr auto kWait = std::chrono::seconds(10);

    // Polls `done` every 20 ms until it holds or `limit` has passed; tells which.
    static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    fs::path mountPoint() const { return dir_ / "mnt"; }
    std::string log() const
    {
        std::ifstream file(dir_ / "fs.log");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // Whether something (perhaps a file system whose program is gone) is still mounted there.
    bool mounted() const
    {
        struct stat inner {};
        struct stat outer {};
        if (::stat(mountPoint().c_str(), &inner) != 0) {
            return errno != ENOENT;
        }
        return ::stat(dir_.c_str(), &outer) != 0 || inner.st_dev != outer.st_dev;
    }

    // True once the program has ended (and been reaped).
    bool reaped()
    {
        if (pid_ <= 0) {
            return true;
        }
        int status = 0;
        const pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got == 0) {
            return false;
        }
        if (got == pid_) {
            status_ = status;
        }
        pid_ = -1;
        return true;
    }

    void start()
    {
        char pattern[] = "/var/tmp/tarnwell-counterfeit-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("cannot make a folder under /var/tmp");
        }
        dir_ = pattern;
        fs::create_directory(mountPoint());

        std::vector<std::string> argv{TARNWELL_COUNTERFEIT_FS, mountPoint().string(),
                                      "--claimed", std::to_string(claimed_),
                                      "--real", std::to_string(real_),
                                      "--mode", modeName(mode_),
                                      "--backing", backingFile(), "-f"};
        if (cache_ > 0) {
            argv.insert(argv.end(), {"--cache", std::to_string(cache_)});
        }
        std::vector<char*> raw;
        for (std::string& a : argv) {
            raw.push_back(a.data());
        }
        raw.push_back(nullptr);
        const std::string logPath = (dir_ / "fs.log").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int spawned = ::posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            pid_ = -1;
            throw std::runtime_error(std::string("cannot start ") + raw[0] + ": " +
                                     std::strerror(spawned));
        }

        const fs::path file = mountPoint() / "disk";
        bool ended = false;
        const bool ready = waitFor(
            [&] {
                struct stat st {};
                if (::stat(file.c_str(), &st) == 0 && st.st_size == claimed_) {
                    return true;
                }
                ended = reaped();
                return ended;
            },
            kWait);
        if (ended) {
            // Exit status 2 is a bad command line: ours to fix, not the machine's.
            const std::string text = "the counterfeit file system stopped: " + log();
            if (WIFEXITED(status_) && WEXITSTATUS(status_) != 2) {
                throw Unavailable(text);
            }
            throw std::runtime_error(text);
        }
        if (!ready) {
            throw std::runtime_error("the counterfeit file system did not come up within 10 s: " +
                                     log());
        }

        const Output attached =
            run({"/usr/sbin/losetup", "--find", "--show", "--direct-io=off", file.string()});
        if (attached.status != 0) {
            throw Unavailable("the loop driver refuses the counterfeit file: " + attached.text);
        }
        node_ = attached.text.substr(0, attached.text.find('\n'));
        kernel_ = node_.substr(5);
        diskseq_ = firstLine("/sys/class/block/" + kernel_ + "/diskseq");
        editAllowList(kernel_, true);
        allowListed_ = true;
    }

    // Undoes whatever start() got to, in reverse order; never throws. A loop device that someone
    // still holds open keeps the file, and so the mount, busy: after 10 s the mount is detached
    // lazily and the program told to stop, and the kernel lets go of both once the holder does.
    void tearDown() noexcept
    {
        bool released = true;
        try {
            if (allowListed_) {
                editAllowList(kernel_, false);
            }
            if (!node_.empty()) {
                run({"/usr/sbin/losetup", "-d", node_});
                const std::string backing = "/sys/class/block/" + kernel_ + "/loop/backing_file";
                released = waitFor([&] { return ::access(backing.c_str(), F_OK) != 0; }, kWait);
            }
        } catch (...) {
        }
        if (pid_ > 0) {
            // Unmounting ends the program's loop.
            const auto unmounted = [&] {
                return ::umount2(mountPoint().c_str(), 0) == 0 || errno != EBUSY;
            };
            if (!released || !waitFor(unmounted, std::chrono::seconds(5))) {
                ::umount2(mountPoint().c_str(), MNT_DETACH);
                ::kill(pid_, SIGTERM);
            }
            if (!waitFor([&] { return reaped(); }, kWait)) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                pid_ = -1;
            }
        }
        if (!dir_.empty()) {
            if (mounted()) {
                ::umount2(mountPoint().c_str(), MNT_DETACH);
            }
            std::error_code ignored;
            if (!mounted()) {
                fs::remove_all(dir_, ignored);
            }
        }
    }

    std::int64_t claimed_;
    std::int64_t real_;
    Mode mode_;
    std::int64_t cache_;
    fs::path dir_;
    pid_t pid_ = -1;
    int status_ = 0;
    std::string node_;
    std::string kernel_;
    std::string diskseq_;
    bool allowListed_ = false;
};

}  // namespace tarnwell::test_loop
