#pragma once

// Loop devices on sparse images for the root-only listing tests: attached, put on the allow-list
// of external loop devices (under a lock, since tests of other suites edit it too), laid out with
// sfdisk and the mkfs programs, and taken away again at the end. The kernel here may have no
// partition parsers, so partitions are told to it with partx, which also lets a test leave the
// kernel's view behind the on-disk map on purpose.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "process/ProcessRunner.h"

namespace tarnwell::test_loop {

namespace fs = std::filesystem;

inline constexpr const char* kAllowList = "/run/tarnwell/external-loop-devices";

struct Output {
    int status = -1;
    std::string text;  // standard output and error
};

// Runs a program we did not write, without a shell.
inline Output run(const std::vector<std::string>& argv)
{
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    const ProcessRunner::Output out = ProcessRunner::run(argv.front(), args);
    return {out.status, out.data + out.diagnostic};
}

inline Output must(const std::vector<std::string>& argv)
{
    Output out = run(argv);
    if (out.status != 0) {
        throw std::runtime_error(argv.front() + " failed: " + out.text);
    }
    return out;
}

// sfdisk reads its script from standard input: the script goes through a file opened as fd 0.
inline void sfdisk(const std::string& target, const std::string& script,
                   const std::vector<std::string>& options = {})
{
    char path[] = "/var/tmp/tarnwell-sfdisk-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0 || ::write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size())) {
        throw std::runtime_error("cannot write the sfdisk script");
    }
    ::close(fd);
    std::vector<std::string> argv{"/usr/sbin/sfdisk", "-q"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(target);
    std::vector<char*> raw;
    for (std::string& a : argv) {
        raw.push_back(a.data());
    }
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, path, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    char* env[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                   const_cast<char*>("LC_ALL=C"), nullptr};
    const int spawned = ::posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    int status = -1;
    if (spawned == 0) {
        ::waitpid(pid, &status, 0);
    }
    ::unlink(path);
    if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("sfdisk failed on " + target);
    }
}

inline std::string firstLine(const fs::path& path)
{
    std::ifstream file(path);
    std::string text;
    std::getline(file, text);
    return text;
}

inline void editAllowList(const std::string& kernel, bool add)
{
    fs::create_directories("/run/tarnwell");
    ::chmod("/run/tarnwell", 0755);
    const int lock = ::open("/run/tarnwell/.test-lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ::flock(lock, LOCK_EX);
    std::set<std::string> names;
    {
        std::ifstream file(kAllowList);
        for (std::string line; std::getline(file, line);) {
            if (!line.empty()) {
                names.insert(line);
            }
        }
    }
    if (add) {
        names.insert(kernel);
    } else {
        names.erase(kernel);
    }
    {
        std::ofstream file(std::string(kAllowList) + ".new");
        for (const std::string& name : names) {
            file << name << "\n";
        }
    }
    ::chmod((std::string(kAllowList) + ".new").c_str(), 0644);
    fs::rename(std::string(kAllowList) + ".new", kAllowList);
    ::close(lock);
}

// Whether this build's workers run the disk tools of the build tree at `binaryDir` (a build made
// with -DTARNWELL_TOOLS_IN_BUILD_TREE=ON); the root-only tests need them and skip otherwise.
inline bool toolsInBuildTree(const std::string& binaryDir)
{
    try {
        return platform::current().name() == "linux" &&
               platform::current().toolPath(platform::kDiskutil) ==
                   binaryDir + "/tool-root/usr/sbin/diskutil";
    } catch (const platform::UntrustedPath&) {
        return false;
    }
}

// What a LoopDrive is made of: an image of `bytes` (sparse), laid out with sfdisk's script
// `layout` (empty: no partition map), attached read-only or not, and put on the allow-list of
// external loop devices or left off it.
struct LoopOptions {
    std::int64_t bytes = 0;
    std::string layout;
    bool readOnly = false;
    bool allow = true;
};

// The mount points (decoded) of the loop node `node` and its partitions, newest last. A mount
// is known by its source, or by its device number where the source says nothing: a FUSE driver
// handed the device as a descriptor records "/proc/PID/fd/N" of a process long gone, but a
// block-device FUSE mount carries the device's number.
inline std::vector<std::string> mountsOf(const std::string& node)
{
    std::set<std::string> numbers;  // "major:minor" of the node and its partitions
    const std::string kernel = node.substr(node.rfind('/') + 1);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/sys/class/block", error)) {
        const std::string name = entry.path().filename().string();
        if (name == kernel || name.rfind(kernel + "p", 0) == 0) {
            std::ifstream dev(entry.path() / "dev");
            std::string number;
            std::getline(dev, number);
            numbers.insert(number);
        }
    }
    std::vector<std::string> targets;
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
        const auto dash = std::find(f.begin(), f.end(), "-");
        if (f.size() < 5 || dash == f.end() || dash + 2 >= f.end()) {
            continue;
        }
        const std::string& source = dash[2];
        if (source != node && source.rfind(node + "p", 0) != 0 && numbers.count(f[2]) == 0) {
            continue;
        }
        std::string decoded;  // the table writes a space as \040
        for (std::size_t i = 0; i < f[4].size(); ++i) {
            if (f[4].compare(i, 4, "\\040") == 0) {
                decoded += ' ';
                i += 3;
            } else {
                decoded += f[4][i];
            }
        }
        targets.push_back(decoded);
    }
    return targets;
}

class LoopDrive {
public:
    // `layout` is sfdisk's script (empty: no partition map).
    LoopDrive(std::int64_t mib, const std::string& layout)
        : LoopDrive(LoopOptions{mib * 1024 * 1024, layout})
    {
    }
    explicit LoopDrive(const LoopOptions& options)
    {
        char pattern[] = "/var/tmp/tarnwell-loop-XXXXXX";
        const int fd = ::mkstemp(pattern);
        if (fd < 0 || ::ftruncate(fd, options.bytes) != 0) {
            throw std::runtime_error("cannot make the image");
        }
        ::close(fd);
        image_ = pattern;
        try {
            if (!options.layout.empty()) {
                sfdisk(image_, options.layout);
            }
            std::vector<std::string> argv{"/usr/sbin/losetup", "--find", "--show"};
            if (options.readOnly) {
                argv.push_back("--read-only");
            }
            argv.push_back(image_);
            node_ = must(argv).text;
        } catch (...) {
            fs::remove(image_);
            throw;
        }
        node_ = node_.substr(0, node_.find('\n'));
        kernel_ = node_.substr(5);
        diskseq_ = firstLine("/sys/class/block/" + kernel_ + "/diskseq");
        // A kernel keeps partitions it was told about past a detach when a holder kept them
        // busy then: whatever an earlier user of this node left goes first.
        run({"/usr/bin/partx", "-d", node_});
        if (!options.layout.empty()) {
            // Update, not add: with udevd running, the partitions may be there already.
            must({"/usr/bin/partx", "-u", node_});
        }
        if (options.allow) {
            editAllowList(kernel_, true);
            allowed_ = true;
        }
    }
    ~LoopDrive() { detach(); }
    LoopDrive(const LoopDrive&) = delete;
    LoopDrive& operator=(const LoopDrive&) = delete;

    // Unmounts what was mounted from it, takes it off the allow-list, detaches it and removes
    // the image. Once only; the destructor does it when a test has not.
    void detach()
    {
        if (node_.empty()) {
            return;
        }
        unmountAll();
        if (allowed_) {
            editAllowList(kernel_, false);
        }
        // A kernel without partition parsers keeps the partitions it was told about after the
        // detach; take ours away so the next user of this loop device starts clean.
        run({"/usr/bin/partx", "-d", node_});
        run({"/usr/sbin/losetup", "-d", node_});
        fs::remove(image_);
        node_.clear();
    }

    const std::string& node() const { return node_; }
    std::string partition(int number) const { return node_ + "p" + std::to_string(number); }
    std::string partitionNode() const { return partition(1); }
    std::string disk() const { return "disk" + diskseq_; }

private:
    // What the worker mounted on the device goes first: a mount keeps the loop device (and a
    // FUSE driver's process) alive after the detach.
    void unmountAll() const
    {
        const std::vector<std::string> targets = mountsOf(node_);
        for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
            ::umount2(it->c_str(), MNT_DETACH);
            ::rmdir(it->c_str());
        }
    }

    std::string image_;
    std::string node_;
    std::string kernel_;
    std::string diskseq_;
    bool allowed_ = false;
};

}  // namespace tarnwell::test_loop
