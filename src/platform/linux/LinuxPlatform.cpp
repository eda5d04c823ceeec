#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

#include "model/Records.h"
#include "platform/Platform.h"
#include "platform/RootOnly.h"
#include "platform/VerifiedIDs.h"
#include "platform/linux/LinuxDevices.h"
#include "platform/linux/PkexecLauncher.h"

namespace tarnwell::platform {

namespace linuxdev {

namespace {

// The disk last found for each diskseq, tried before the whole class directory is read: an
// identity proof (at every progress message of a write) then reads three attributes instead of
// every block device's. The remembered entry is checked exactly as the scan checks each entry,
// so a disk that went or changed is never answered from memory; diskseq numbers are not reused
// while the system runs, so an entry that still carries the number is the one the scan finds.
std::mutex lastFoundMutex;
std::map<std::pair<std::string, std::string>, std::string> lastFound;  // (class dir, diskseq)

}  // namespace

std::optional<BlockDevice> findBlockDevice(const std::filesystem::path& classBlock,
                                           const DeviceName& name)
{
    std::error_code error;
    const std::string wanted = std::to_string(name.diskseq);
    // Partitions carry no diskseq of their own; only whole disks match here. A disk without
    // media (a detached loop device, an empty card reader) has size 0 and carries no name.
    const auto isTheDisk = [&](const std::filesystem::path& entry) {
        return readAttribute(entry / "diskseq") == wanted &&
               !std::filesystem::exists(entry / "partition", error) &&
               readAttribute(entry / "size") != "0";
    };
    const auto key = std::make_pair(classBlock.string(), wanted);
    std::optional<std::filesystem::path> disk;
    {
        std::lock_guard lock(lastFoundMutex);
        if (const auto found = lastFound.find(key); found != lastFound.end() &&
                                                    isTheDisk(classBlock / found->second)) {
            disk = classBlock / found->second;
        }
    }
    if (!disk) {
        for (const auto& entry : std::filesystem::directory_iterator(classBlock, error)) {
            if (isTheDisk(entry.path())) {
                disk = entry.path();
                std::lock_guard lock(lastFoundMutex);
                lastFound[key] = entry.path().filename().string();
                break;
            }
        }
    }
    if (!disk) {
        return std::nullopt;
    }
    if (!name.partition) {
        return BlockDevice{disk->filename().string(), *disk};
    }
    // A disk's partitions are subdirectories of its own device directory.
    const std::string number = std::to_string(*name.partition);
    for (const auto& child : std::filesystem::directory_iterator(*disk, error)) {
        if (readAttribute(child.path() / "partition") == number) {
            const std::string partition = child.path().filename().string();
            return BlockDevice{partition, classBlock / partition};
        }
    }
    return std::nullopt;
}

std::optional<std::string> prettyName(std::string_view osRelease)
{
    constexpr std::string_view kKey = "PRETTY_NAME=";
    std::optional<std::string> found;
    std::size_t start = 0;
    while (start < osRelease.size()) {
        std::size_t end = osRelease.find('\n', start);
        if (end == std::string_view::npos) {
            end = osRelease.size();
        }
        std::string_view line = osRelease.substr(start, end - start);
        start = end + 1;
        if (!line.starts_with(kKey)) {
            continue;
        }
        line.remove_prefix(kKey.size());
        // Shell-style value: double quotes allow \" \\ \$ \` escapes, single quotes none.
        std::string value;
        char quote = 0;
        if (!line.empty() && (line.front() == '"' || line.front() == '\'')) {
            quote = line.front();
            line.remove_prefix(1);
        }
        for (std::size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            if (quote != 0 && c == quote) {
                break;
            }
            if (c == '\\' && quote != '\'' && i + 1 < line.size()) {
                value.push_back(line[++i]);
            } else {
                value.push_back(c);
            }
        }
        // The last assignment wins, as when the file is sourced.
        found = value.empty() ? std::nullopt : std::optional<std::string>(value);
    }
    return found;
}

}  // namespace linuxdev

namespace {

constexpr const char* kClassBlock = "/sys/class/block";

class LinuxRawDevice final : public WritableRawDevice {
public:
    explicit LinuxRawDevice(int fd) : fd_(fd) {}
    ~LinuxRawDevice() override { ::close(fd_); }
    LinuxRawDevice(const LinuxRawDevice&) = delete;
    LinuxRawDevice& operator=(const LinuxRawDevice&) = delete;

    bool isRawDevice() const override
    {
        struct stat info {};
        return ::fstat(fd_, &info) == 0 && S_ISBLK(info.st_mode);
    }

    // O_DIRECT bypasses the page cache; the reader must then use aligned buffers and offsets.
    bool disableCache() override
    {
        const int flags = ::fcntl(fd_, F_GETFL);
        return flags >= 0 && ::fcntl(fd_, F_SETFL, flags | O_DIRECT) == 0;
    }

    ssize_t readAt(void* buffer, std::size_t length, std::int64_t offset) override
    {
        for (;;) {
            const ssize_t n = ::pread(fd_, buffer, length, static_cast<off_t>(offset));
            if (n >= 0) {
                return n;
            }
            if (errno != EINTR) {
                return -errno;
            }
        }
    }

    ssize_t writeAt(const void* buffer, std::size_t length, std::int64_t offset) override
    {
        for (;;) {
            const ssize_t n = ::pwrite(fd_, buffer, length, static_cast<off_t>(offset));
            if (n >= 0) {
                return n;
            }
            if (errno != EINTR) {
                return -errno;
            }
        }
    }

    int flush() override { return ::fsync(fd_) == 0 ? 0 : -errno; }

    // The caller holds the disk exclusively, which BLKRRPART requires of the descriptor that asks.
    int rereadPartitionMap() override { return ::ioctl(fd_, BLKRRPART) == 0 ? 0 : -errno; }

private:
    int fd_;
};

// The "MAJ:MIN" of a sysfs device directory.
std::optional<dev_t> deviceNumber(const std::filesystem::path& directory)
{
    const std::optional<std::string> text = linuxdev::readAttribute(directory / "dev");
    unsigned major = 0;
    unsigned minor = 0;
    char colon = 0;
    std::istringstream fields(text.value_or(""));
    if (!(fields >> major >> colon >> minor) || colon != ':') {
        return std::nullopt;
    }
    return makedev(major, minor);
}

class LinuxPlatform final : public Platform {
public:
    std::string_view name() const override { return "linux"; }

    // The tool root is fixed at build time: nothing the caller's environment holds can change
    // what the privileged worker executes.
    std::string toolPath(std::string_view tool) const override
    {
        std::string root = TARNWELL_LINUX_TOOL_ROOT;
        while (!root.empty() && root.back() == '/') {
            root.pop_back();
        }
        std::string path = root + std::string(tool);
        // As root, the tool runs as root: only a tool root and a tool that root alone can change
        // are used (a build tree's tool root, say, belongs to whoever built it).
        if (::geteuid() == 0) {
            for (const auto& [checked, directory] :
                 {std::pair<const std::string&, bool>{root, true}, {path, false}}) {
                if (const auto problem = rootOnlyPathProblem(checked, directory)) {
                    throw UntrustedPath("refusing to run the disk tools as root: " + *problem);
                }
            }
        }
        return path;
    }

    bool surveysInOnePass() const override { return true; }

    std::optional<std::uint64_t> registryID(const std::string& bsd) const override
    {
        const auto name = linuxdev::parseDeviceName(bsd);
        if (!name) {
            return std::nullopt;
        }
        const auto device = linuxdev::findBlockDevice(kClassBlock, *name);
        struct stat info {};
        // The class entry is a symbolic link; the inode is that of the device's own directory,
        // which the kernel makes anew whenever it re-creates the device.
        if (!device || ::stat(device->directory.c_str(), &info) != 0) {
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(info.st_ino);
    }

    SmartSource smartSource(const std::string& bsd) const override
    {
        const auto name = linuxdev::parseDeviceName(bsd);
        if (!name) {
            return {};
        }
        const auto device = linuxdev::findBlockDevice(kClassBlock, *name);
        // A loop device is a file's stand-in: no drive behind it answers SMART, and smartctl
        // would only spend its two attempts finding that out.
        if (!device || device->kernelName.starts_with("loop")) {
            return {};
        }
        return {linuxdev::deviceNode(device->kernelName), std::nullopt};
    }

    RawOpen openRaw(const std::string& rawPath) const override
    {
        auto [device, error] = openNode(rawPath, O_RDONLY, false);
        return RawOpen{std::move(device), error};
    }

    // O_EXCL on a block device is the kernel's exclusive claim: refused while a volume of the
    // disk is mounted or another program holds it exclusively, so the check cannot write under a
    // file system that is in use.
    WritableOpen openRawForWriting(const std::string& rawPath) const override
    {
        auto [device, error] = openNode(rawPath, O_RDWR | O_DIRECT | O_EXCL, true);
        return WritableOpen{std::move(device), error};
    }

    bool isPrivileged() const override { return ::geteuid() == 0; }

    std::string lockPath() const override { return "/var/run/com.brisvale.tarnwell.disk.lock"; }

    std::string verifiedIDsDirectory() const override
    {
        return std::string(tarnwell::verified::kLinuxDirectory);
    }

    // Any object counts, a symbolic link included whether or not its target exists.
    bool fileExists(const std::string& path) const override
    {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0;
    }

    std::int64_t gptReserveBytes() const override
    {
        // The linux tool writes one data partition from 1 MiB and no EFI system partition.
        return kGptPlainReserveBytes;
    }

    std::string osVersion() const override
    {
        // /usr/lib/os-release is the fallback location when /etc has none.
        for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
            std::ifstream file(path);
            if (!file) {
                continue;
            }
            const std::string text{std::istreambuf_iterator<char>(file),
                                   std::istreambuf_iterator<char>()};
            if (auto pretty = linuxdev::prettyName(text)) {
                return *pretty;
            }
            break;
        }
        utsname system{};
        if (::uname(&system) != 0) {
            return "Linux";
        }
        return std::string(system.sysname) + " " + system.release;
    }

    bool readsWithoutPrompt() const override
    {
        if (elevatorConfigured()) {
            // Another elevation program: what it asks for is not polkit's to say.
            return false;
        }
        return ::geteuid() == 0 || readerGrantedOutright();
    }

    int launchPrivileged(const std::string& executable, const std::vector<std::string>& arguments,
                         const OutputChunk& onOutput, int standardInput) const override
    {
        // pkexec by default; the elevation program is a setting of the window process. Root
        // needs no elevation, and on a machine without a desktop no agent would answer pkexec.
        if (::geteuid() == 0 && !elevatorConfigured()) {
            return launchDirectly(executable, arguments, onOutput, standardInput);
        }
        return launchWithPkexec(elevatorPath(), executable, arguments, onOutput, standardInput);
    }

private:
    struct Opened {
        std::unique_ptr<LinuxRawDevice> device;
        int error = 0;
    };

    // Opens the node of "/dev/r" + a device name with `flags`, then proves that the descriptor is
    // the device sysfs names and that the name still means it now that it is open (a disk
    // replaced in between gets another device number or diskseq). `wholeDisk`: a partition's
    // name is refused.
    static Opened openNode(const std::string& rawPath, int flags, bool wholeDisk)
    {
        constexpr std::string_view kRawPrefix = "/dev/r";
        if (!std::string_view(rawPath).starts_with(kRawPrefix)) {
            return {nullptr, ENOENT};
        }
        const auto name = linuxdev::parseDeviceName(rawPath.substr(kRawPrefix.size()));
        if (!name) {
            return {nullptr, ENOENT};
        }
        const auto device = linuxdev::findBlockDevice(kClassBlock, *name);
        const auto number = device ? deviceNumber(device->directory) : std::nullopt;
        if (!number) {
            return {nullptr, ENOENT};
        }
        if (wholeDisk && std::filesystem::exists(device->directory / "partition")) {
            return {nullptr, EINVAL};
        }
        const std::string node = linuxdev::deviceNode(device->kernelName);
        const int fd = ::open(node.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            return {nullptr, errno};
        }
        auto raw = std::make_unique<LinuxRawDevice>(fd);
        struct stat info {};
        if (::fstat(fd, &info) != 0) {
            return {nullptr, errno};
        }
        if (S_ISBLK(info.st_mode)) {
            const auto again = linuxdev::findBlockDevice(kClassBlock, *name);
            const auto againNumber = again ? deviceNumber(again->directory) : std::nullopt;
            if (info.st_rdev != *number || againNumber != number) {
                return {nullptr, ENXIO};
            }
        } else if (wholeDisk) {
            return {nullptr, ENOTBLK};  // only ever a block device is written
        }
        return {std::move(raw), 0};
    }

};

}  // namespace

std::unique_ptr<Platform> makeLinuxPlatform()
{
    return std::make_unique<LinuxPlatform>();
}

}  // namespace tarnwell::platform
